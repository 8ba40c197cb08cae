// Column builders: the raw value bytes of one parameter, collected per data
// packet and converted in bulk into Arrow arrays with their fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <arrow/status.h>

#include "descriptor/parameter_descriptor.h"
#include "descriptor/type_descriptor.h"

namespace arrow {
class Array;
class ArrayBuilder;
class DataType;
class Field;
}  // namespace arrow

using Column = std::pair<std::shared_ptr<arrow::Array>, std::shared_ptr<arrow::Field>>;
using ColumnList = std::vector<Column>;

// Turns a failed Arrow status into std::runtime_error "Arrow Error: {status}".
void check_arrow_status(const arrow::Status &status);

// The std::length_error of a value whose length is not the expected one.
[[noreturn]] void throw_invalid_data_size(size_t expected, size_t received);

// The raw bytes of collected values. Appending one value is a capacity check
// and, for the usual value sizes, a single move: this runs for every value of
// every data packet. Memory is taken when the first value arrives, so that a
// set announced but never fed costs little.
class ByteBuffer {
 public:
  void append(const uint8_t *data, size_t size) {
    if (size > capacity - used) {
      return grow_and_append(data, size);
    }
    uint8_t *end = bytes.get() + used;
    switch (size) {
      case 0:  // a value type without bytes; there may be no buffer yet
        break;
      case 1:
        *end = *data;
        break;
      case 2:
        std::memcpy(end, data, 2);
        break;
      case 4:
        std::memcpy(end, data, 4);
        break;
      case 8:
        std::memcpy(end, data, 8);
        break;
      default:
        std::memcpy(end, data, size);
    }
    used += size;
  }
  void drop(size_t size) { used -= size; }
  void clear() { used = 0; }
  // Aligned for every numeric value type (operator new[] alignment); never
  // null, also before the first value, since the bytes go to memcpy.
  const uint8_t *data() const { return bytes ? bytes.get() : no_bytes; }
  size_t size() const { return used; }

 private:
  // Out of line, so that the common path needs no stack frame.
  void grow_and_append(const uint8_t *data, size_t size);

  alignas(std::max_align_t) static constexpr uint8_t no_bytes[1] = {};

  std::unique_ptr<uint8_t[]> bytes;
  size_t capacity = 0;
  size_t used = 0;
};

// Building and emptying are separate steps so that a caller finishing several
// builders can build every column before it empties any: a failure then loses
// nothing.
class GenericBuilder {
 public:
  virtual ~GenericBuilder() = default;
  // Appends one value (or one struct record) whole, or nothing.
  virtual void add_data(const uint8_t *data, size_t size) = 0;
  // Values collected since the last clear.
  virtual uint32_t get_datapoint_count() const = 0;
  // The columns of everything collected, in column order; nothing is emptied.
  virtual ColumnList build_columns() const = 0;
  // Empties the builder; its buffers keep their capacity.
  virtual void clear() = 0;
  // Takes back the value appended last (there must be one).
  virtual void drop_last() = 0;
};

class PrimitiveBuilder final : public GenericBuilder {
 public:
  PrimitiveBuilder(std::string name, std::shared_ptr<PrimitiveTypeDescriptor> type_descriptor);

  void add_data(const uint8_t *data, size_t size) override;
  uint32_t get_datapoint_count() const override;
  ColumnList build_columns() const override;
  void clear() override;
  void drop_last() override;
  size_t get_size() const;
  // The column of a value type without bytes, which carries no value: count
  // nulls of the Arrow type.
  ColumnList build_nulls(uint32_t count) const;

 private:
  // A column from a fresh Arrow builder that fill appends to.
  template <typename Fill>
  ColumnList build(Fill fill) const;
  void add_data_to_builder(arrow::ArrayBuilder *builder, const uint8_t *data, size_t size) const;

  std::string name;
  ByteBuffer data_vector;
  std::shared_ptr<PrimitiveTypeDescriptor> type_descriptor;
  std::shared_ptr<arrow::DataType> arrow_type;
  size_t value_size;  // the descriptor's size, read once: it never changes
};

// A struct parameter, flattened: one primitive column per member, named
// "{parameter name}.{member name}". A member without bytes (the "unknown"
// type) gives a column of nulls, one per record.
class CompositeBuilder final : public GenericBuilder {
 public:
  explicit CompositeBuilder(const std::shared_ptr<ParameterDescriptor> &parameter);

  void add_data(const uint8_t *data, size_t size) override;
  uint32_t get_datapoint_count() const override;
  ColumnList build_columns() const override;
  void clear() override;
  void drop_last() override;

 private:
  std::vector<std::shared_ptr<PrimitiveBuilder>> builders;
  size_t record_size;     // sum of the member sizes
  uint32_t record_count;  // the only count a struct without members has
};
