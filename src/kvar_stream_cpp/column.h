// One output column while it collects: fixed-width values written in bursts
// into storage that becomes the column's Arrow buffer at the flush, without a
// copy for the numeric types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <arrow/buffer.h>

#include "descriptor/type_descriptor.h"

namespace arrow {
class Array;
class DataType;
class Field;
class MemoryPool;
}  // namespace arrow

class Column {
 public:
  // One value is the descriptor's size in bytes. null_column: a column of the
  // null type (no bytes) becomes a column of nulls, one per row; otherwise it
  // cannot be built.
  Column(std::string name, std::shared_ptr<PrimitiveTypeDescriptor> type_descriptor,
         bool null_column);
  // A column of a fixed-width Arrow type (integers, time stamps, durations,
  // fixed-size binary) whose values are written as that type's bytes.
  Column(std::string name, std::shared_ptr<arrow::DataType> fixed_width_type);

  size_t width() const { return value_width; }
  size_t rows() const { return row_count; }

  // Where `rows` more values go; std::runtime_error "Arrow Error: ..." when
  // no memory can be had. Changes no value and no count.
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
    std::shared_ptr<arrow::Array> array;
    std::shared_ptr<arrow::Field> field;
    // Storage for the rows after the flush, when the array took the old one.
    std::shared_ptr<arrow::ResizableBuffer> next;
  };
  // The array of every value collected; changes nothing.
  Flushed build() const;
  // Empties the column; its storage is now the array's and is never written
  // again while any array refers to it.
  void restart(Flushed &flushed) noexcept;

 private:
  enum class Kind { numeric, boolean, latin1, row_count, unsupported };

  void grow(size_t rows);
  void populate(size_t end);
  std::shared_ptr<arrow::ResizableBuffer> storage_for(size_t bytes) const;
  void use(std::shared_ptr<arrow::ResizableBuffer> buffer) noexcept;

  std::string name;
  std::shared_ptr<arrow::DataType> type;
  std::string type_name;  // for the error of a column that cannot be built
  size_t value_width;
  Kind kind;
  size_t row_count = 0;
  // Allocated with the first value, so an announced but silent set costs
  // no value memory.
  std::shared_ptr<arrow::ResizableBuffer> storage;
  uint8_t *data = nullptr;  // storage's bytes
  size_t capacity = 0;      // storage's capacity in bytes
  // Bytes from the start of mapped storage whose pages are in place.
  size_t populated = 0;
  // The storage that the last flushed array took: reused once no array
  // refers to it any more, so a steady stream writes into warm pages.
  std::shared_ptr<arrow::ResizableBuffer> spare;
};
