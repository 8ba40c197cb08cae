// Column builders: the raw value bytes of one parameter, collected per data
// packet and converted in bulk into Arrow arrays with their fields.
#pragma once

#include <cstddef>
#include <cstdint>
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

 private:
  void add_data_to_builder(arrow::ArrayBuilder *builder, const uint8_t *data, size_t size) const;

  std::string name;
  std::vector<uint8_t> data_vector;
  std::shared_ptr<PrimitiveTypeDescriptor> type_descriptor;
  std::shared_ptr<arrow::DataType> arrow_type;
  size_t value_size;  // the descriptor's size, read once: it never changes
};

// A struct parameter, flattened: one primitive column per member, named
// "{parameter name}.{member name}".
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
