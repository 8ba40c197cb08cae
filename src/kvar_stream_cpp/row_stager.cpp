#include "row_stager.h"

#include <algorithm>

namespace {

// A block of staged rows fits the first-level cache beside the columns'
// write positions. It starts small and doubles with each spread up to that
// size, so that a set fed a single packet costs little.
constexpr size_t block_bytes = 16 * 1024;
constexpr size_t max_block_rows = 512;
constexpr size_t first_block_rows = 4;

// Fixed sizes, so that each copy compiles to one load and one store.
template <size_t width>
void gather(uint8_t *out, const uint8_t *rows, size_t stride, size_t count) {
  for (size_t row = 0; row < count; ++row) {
    std::memcpy(out, rows, width);
    out += width;
    rows += stride;
  }
}

void gather(uint8_t *out, const uint8_t *rows, size_t stride, size_t count, size_t width) {
  switch (width) {
    case 1:
      return gather<1>(out, rows, stride, count);
    case 2:
      return gather<2>(out, rows, stride, count);
    case 4:
      return gather<4>(out, rows, stride, count);
    case 8:
      return gather<8>(out, rows, stride, count);
    default:
      for (size_t row = 0; row < count; ++row) {
        std::memcpy(out + row * width, rows + row * stride, width);
      }
  }
}

// Room for `extra` more items, growing geometrically: a layout of many
// columns, added one by one, stays linear in its columns.
template <typename T>
void make_room_for(std::vector<T> &items, size_t extra) {
  const size_t needed = items.size() + extra;
  if (needed > items.capacity()) {
    items.reserve(std::max(needed, 2 * items.capacity()));
  }
}

}  // namespace

void RowStager::reserve(size_t columns) {
  make_room_for(all_columns, columns);
  make_room_for(plan, columns);
}

void RowStager::add_column(Column *column, size_t offset) noexcept {
  all_columns.push_back(column);
  if (column->width() != 0) {
    plan.push_back({offset, column->width(), column});
  }
}

void RowStager::set_row_size(size_t row_size) noexcept {
  size = row_size;
  block.reset();
  block_rows = 0;
}

void RowStager::make_room() {
  if (block != nullptr) {
    spread();
  }
  const size_t full_rows =
      std::clamp<size_t>(block_bytes / std::max<size_t>(size, 1), 1, max_block_rows);
  if (block_rows < full_rows) {
    const size_t rows = std::min(full_rows, std::max(first_block_rows, 2 * block_rows));
    block.reset(new uint8_t[rows * std::max<size_t>(size, 1)]);
    block_rows = rows;
  }
}

void RowStager::spread() {
  if (staged == 0) {
    return;
  }
  // Room in every column first: a failure leaves every row staged. Asked
  // again, a column that has the room only says where it is.
  for (const Copy &copy : plan) {
    copy.column->reserve(staged);
  }
  for (const Copy &copy : plan) {
    gather(copy.column->reserve(staged), block.get() + copy.offset, size, staged, copy.width);
  }
  for (Column *column : all_columns) {
    column->commit(staged);
  }
  staged = 0;
}
