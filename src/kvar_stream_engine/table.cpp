/*
 * Builds Arrow-style columns and joins tables batch by batch. Nulls go through NullBitmap: clear()
 * marks rows, then finish() hands the bitmap and count to the array.
 */
#include "table.h"

#include <cstring>
#include <stdexcept>

int64_t Table::rows() const {
  int64_t total = 0;
  for (const RecordBatch &batch : batches) {
    total += batch.rows;
  }
  return total;
}

Table Table::concat(const std::vector<std::shared_ptr<const Table>> &tables) {
  if (tables.empty()) {
    throw std::invalid_argument("no tables to concatenate");
  }
  Table joined{tables.front()->fields, {}};
  for (const auto &table : tables) {
    // Tables sharing one field list pass on the pointer alone; others are compared field by field.
    if (table->fields != joined.fields && *table->fields != *joined.fields) {
      throw std::invalid_argument("tables of different schemas cannot be concatenated");
    }
    joined.batches.insert(joined.batches.end(), table->batches.begin(), table->batches.end());
  }
  return joined;
}

// Moves the fields and columns out, so a builder gives one table.
std::shared_ptr<const Table> TableBuilder::finish() {
  auto table = std::make_shared<Table>();
  table->fields = std::make_shared<const std::vector<Field>>(std::move(fields));
  table->batches.push_back({rows, std::move(columns)});
  return table;
}

void NullBitmap::clear(int64_t row) {
  if (bits == nullptr) {
    // Starts with every row valid, one bit each rounded up to whole bytes: 10 rows take 2.
    bitmap = new_buffer(static_cast<size_t>((count + 7) / 8), bits);
    std::memset(bits, 0xFF, bitmap.size);
  }
  // Lowest bit first: row 10 is bit 2 of byte 1. Each call counts a null, so a row may be cleared
  // only once.
  bits[row / 8] &= static_cast<uint8_t>(~(1u << (row % 8)));
  ++nulls;
}

void NullBitmap::finish(ArrayData &array) {
  // Without a cleared row this is an empty view and the null count is 0.
  array.buffers[0] = bitmap;
  array.null_count = nulls;
}

ArrayData variable_array(const std::string &format, const std::vector<int32_t> &offsets,
                         const std::string &bytes, const std::vector<int64_t> &nulls) {
  const auto count = static_cast<int64_t>(offsets.size()) - 1;
  uint8_t *text;
  BufferView data = new_buffer(bytes.size(), text);
  if (!bytes.empty()) {
    std::memcpy(text, bytes.data(), bytes.size());
  }
  ArrayData array{
      format, count, 0, {BufferView{}, copied_array("i", offsets).buffers[1], data}, nullptr};
  if (!nulls.empty()) {
    NullBitmap valid(count);
    for (int64_t row : nulls) {
      valid.clear(row);
    }
    valid.finish(array);
  }
  return array;
}

ArrayData nulls_where_zero(const ArrayData &array) {
  const int64_t *values = values_of<int64_t>(array);
  ArrayData masked = array;
  NullBitmap valid(array.length);
  for (int64_t row = 0; row < array.length; ++row) {
    if (values[row] == 0) {
      valid.clear(row);
    }
  }
  // Replaces any validity the input had; the zeros stay in the values.
  valid.finish(masked);
  return masked;
}
