// One output column while it collects: fixed-width values written in bursts
// into storage that becomes the column's buffer at the flush, without a copy
// for the numeric types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "array_data.h"
#include "memory_pool.h"
#include "value_types.h"

class Column {
 public:
  // One value is `width` bytes of the type `format` (an Arrow C data
  // interface format). null_column: a column of the null type ("n", no
  // bytes) becomes a column of nulls, one per row; otherwise, like any type
  // this column does not build, it fails at the flush, naming type_name.
  Column(std::string name, std::string format, size_t width, bool null_column = false,
         std::string type_name = {});
  // A column of one of the value types a parameter can declare.
  Column(std::string name, const ValueType &type, bool null_column = false)
      : Column(std::move(name), type.format, type.size, null_column, type.name) {}

  const std::string &name() const { return column_name; }
  const std::string &format() const { return type_format; }
  size_t width() const { return value_width; }
  size_t rows() const { return row_count; }

  // Where `rows` more values go; OutOfMemory when no memory can be had.
  // Changes no value and no count.
  uint8_t *reserve(size_t rows) {
    const size_t end = (row_count + rows) * value_width;
    if (end > capacity) {
      grow(rows);
    }
    if (end > populated) {
      populate(end);
    }
    return data + row_count * value_width;
  }
  // Counts the values written at reserve()'s pointer.
  void commit(size_t rows) noexcept { row_count += rows; }

  // A flush in two steps, so that a caller flushing several columns can
  // build every array before it empties any: a failure then loses nothing.
  struct Flushed {
    ArrayData array;
    // Storage for the rows after the flush, when the array took the old one.
    std::shared_ptr<Block> next;
  };
  // The array of every value collected; changes nothing.
  Flushed build() const;
  // Empties the column; its storage is now the array's and is never written
  // again while any array refers to it.
  void restart(Flushed &flushed) noexcept;

 private:
  enum class Kind { fixed, boolean, latin1, null_rows, unsupported };

  void grow(size_t rows);
  void populate(size_t end);
  void use(std::shared_ptr<Block> block) noexcept;

  std::string column_name;
  std::string type_format;
  std::string type_name;  // for the error of a column that cannot be built
  size_t value_width;
  Kind kind;
  size_t row_count = 0;
  // Allocated with the first value, so an announced but silent set costs
  // no value memory.
  std::shared_ptr<Block> storage;
  uint8_t *data = nullptr;  // storage's bytes
  size_t capacity = 0;      // storage's capacity in bytes
  // Bytes from the start of mapped storage whose pages are in place.
  size_t populated = 0;
  // The storage that the last flushed array took: reused once no array
  // refers to it any more, so a steady stream writes into warm pages.
  std::shared_ptr<Block> spare;
};
