// Rows of one fixed size, staged in a small block that stays in the cache
// and spread into their columns one column at a time: with a plan of
// fixed-size copies compiled once from a layout, a row costs one copy in and
// one burst per column out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "column.h"

class RowStager {
 public:
  RowStager() = default;
  // The plan points into columns that the owner keeps; a copy would write
  // into the same columns as the original.
  RowStager(const RowStager &) = delete;
  RowStager &operator=(const RowStager &) = delete;

  // Room for this many more columns, so that add_column cannot fail.
  void reserve(size_t columns);
  // Appends a column whose values lie at `offset` in each row; a column of
  // width 0 only counts rows. Only while nothing is staged.
  void add_column(Column *column, size_t offset) noexcept;
  // Only while nothing is staged.
  void set_row_size(size_t size) noexcept;
  size_t row_size() const { return size; }
  size_t staged_rows() const { return staged; }
  // Every column, in the order added.
  const std::vector<Column *> &columns() const { return all_columns; }

  // Where the next row goes: the caller writes row_size() bytes there
  // before anything else can fail. Throws (memory) only before anything
  // changed.
  uint8_t *next_row() {
    if (staged == block_rows) {
      make_room();
    }
    return block.get() + staged++ * size;
  }
  // Copies `size` bytes of a row, in moves of 16 bytes (the last one
  // overlapping the one before) where a call to memcpy would cost more:
  // rows are a few dozen bytes. Reads stay inside the row.
  static void copy(uint8_t *to, const uint8_t *from, size_t size) {
    if (size < 16 || size > 64) {
      std::memcpy(to, from, size);
      return;
    }
    for (size_t offset = 0; offset + 16 < size; offset += 16) {
      std::memcpy(to + offset, from + offset, 16);
    }
    std::memcpy(to + size - 16, from + size - 16, 16);
  }
  // Empties the staged rows into their columns; on failure every row stays
  // staged.
  void spread();

 private:
  struct Copy {
    size_t offset;  // in the staged row
    size_t width;
    Column *column;
  };

  // Empties a full block into the columns, or makes the first block.
  void make_room();

  std::vector<Column *> all_columns;
  std::vector<Copy> plan;  // the columns that hold bytes
  size_t size = 0;
  std::unique_ptr<uint8_t[]> block;
  size_t block_rows = 0;
  size_t staged = 0;
};
