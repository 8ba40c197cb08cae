// The engine's finished tables: columns as plain memory with their fields,
// in batches, handed to Python over the Arrow C data interface
// (arrow_export.h). Nothing here is Arrow's own code.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "array_data.h"
#include "config.h"

struct Field {
  Field(std::string name, std::string format, std::string dictionary_format = {})
      : name(std::move(name)),
        format(std::move(format)),
        dictionary_format(std::move(dictionary_format)) {}

  std::string name;
  std::string format;  // of the values or, for a dictionary-encoded field, of its indices
  std::string dictionary_format;  // of the dictionary's values; empty when not encoded
  bool nullable = true;
  Metadata metadata;

  bool operator==(const Field &other) const {
    return name == other.name && format == other.format &&
           dictionary_format == other.dictionary_format && nullable == other.nullable &&
           metadata == other.metadata;
  }
};

struct RecordBatch {
  int64_t rows = 0;
  std::vector<ArrayData> columns;  // one per field
};

struct Table {
  std::shared_ptr<const std::vector<Field>> fields;
  std::vector<RecordBatch> batches;

  int64_t rows() const;
  // The tables' batches one after the other; std::invalid_argument when
  // their fields differ.
  static Table concat(const std::vector<std::shared_ptr<const Table>> &tables);
};

// Gathers one batch's columns and their fields.
class TableBuilder {
 public:
  explicit TableBuilder(int64_t rows) : rows(rows) {}
  void add(Field field, ArrayData array) {
    fields.push_back(std::move(field));
    columns.push_back(std::move(array));
  }
  std::shared_ptr<const Table> finish();

 private:
  int64_t rows;
  std::vector<Field> fields;
  std::vector<ArrayData> columns;
};

// A validity bitmap made only once the first value turns out null.
class NullBitmap {
 public:
  explicit NullBitmap(int64_t count) : count(count) {}
  void clear(int64_t row);
  // Gives the array its validity and null count.
  void finish(ArrayData &array);

 private:
  int64_t count;
  int64_t nulls = 0;
  uint8_t *bits = nullptr;
  BufferView bitmap;
};

// The values of an array of a fixed-width type, as T.
template <typename T>
const T *values_of(const ArrayData &array) {
  return reinterpret_cast<const T *>(array.buffers[1].data);
}

// A fixed-width array of `format` holding a copy of the values.
template <typename T>
ArrayData copied_array(const std::string &format, const std::vector<T> &values) {
  uint8_t *bytes;
  BufferView buffer = new_buffer(values.size() * sizeof(T), bytes);
  if (!values.empty()) {
    std::memcpy(bytes, values.data(), values.size() * sizeof(T));
  }
  return {format, static_cast<int64_t>(values.size()), 0, {BufferView{}, buffer}, nullptr};
}

// A string ("u") or binary ("z") array of the bytes between offsets, whose
// first is 0; rows in `nulls` are null.
ArrayData variable_array(const std::string &format, const std::vector<int32_t> &offsets,
                         const std::string &bytes, const std::vector<int64_t> &nulls = {});

// The 64-bit array with its zeros as nulls (a capture time of 0 is unknown).
ArrayData nulls_where_zero(const ArrayData &array);

// An array of `format` whose 64-bit values are convert(value) of the
// array's, null where convert says it cannot.
template <typename Convert>
ArrayData map_int64(const ArrayData &array, const std::string &format, Convert convert) {
  const int64_t count = array.length;
  const int64_t *in = values_of<int64_t>(array);
  uint8_t *bytes;
  BufferView values = new_buffer(static_cast<size_t>(count) * 8, bytes);
  auto *out = reinterpret_cast<int64_t *>(bytes);
  ArrayData mapped{format, count, 0, {BufferView{}, values}, nullptr};
  NullBitmap valid(count);
  for (int64_t row = 0; row < count; ++row) {
    if (!convert(in[row], out[row])) {
      out[row] = 0;
      valid.clear(row);
    }
  }
  valid.finish(mapped);
  return mapped;
}
