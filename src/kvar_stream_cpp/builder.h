// Column builders: the columns that one parameter's values fill, and the value
// sizes that the parameter's type accepts.
//
// Despite the name (the module's), a builder builds nothing value by value:
// it lays a parameter's type out as columns at offsets inside one value, and
// the set's copy plan (RowStager) fills those columns in bursts.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "column.h"
#include "descriptor/parameter_descriptor.h"
#include "descriptor/type_descriptor.h"

// A column with the offset of its value inside one value of the parameter.
using PlacedColumn = std::pair<size_t, Column *>;

// The text of the std::length_error that a value of the wrong size meets.
std::string invalid_data_size(size_t expected, size_t received);

class GenericBuilder {
 public:
  virtual ~GenericBuilder() = default;
  // Why every value of `size` bytes is refused (the length error's text), or
  // nothing when such values are accepted. It depends on the type only, so a
  // parameter set asks once, when it learns its layout.
  virtual std::string refusal(size_t size) const = 0;
  // This builder's columns, in column order.
  virtual size_t column_count() const = 0;
  virtual PlacedColumn column(size_t index) = 0;
};

class PrimitiveBuilder final : public GenericBuilder {
 public:
  // null_column: see Column; set for struct members.
  PrimitiveBuilder(std::string name, std::shared_ptr<PrimitiveTypeDescriptor> type_descriptor,
                   bool null_column = false);

  std::string refusal(size_t size) const override;
  size_t column_count() const override;
  PlacedColumn column(size_t index) override;
  size_t get_size() const;

 private:
  Column values;
};

// A struct parameter, flattened: one primitive column per member, named
// "{parameter name}.{member name}", read back to back from the value's first
// byte; bytes beyond the members are ignored.
class CompositeBuilder final : public GenericBuilder {
 public:
  explicit CompositeBuilder(const std::shared_ptr<ParameterDescriptor> &parameter);

  std::string refusal(size_t size) const override;
  size_t column_count() const override;
  PlacedColumn column(size_t index) override;

 private:
  std::vector<std::unique_ptr<PrimitiveBuilder>> builders;
  std::vector<size_t> offsets;  // of each member in the record
  size_t record_size = 0;       // sum of the member sizes
};
