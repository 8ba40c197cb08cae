// One parameter slot of a parameter set: the announced index and value size,
// the parameter's descriptor and the column builder its type calls for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "builder.h"
#include "descriptor/parameter_descriptor.h"

class FixedSizeParameter {
 public:
  // Prints the two diagnostic lines of a new slot to the process's stdout.
  FixedSizeParameter(uint32_t index, uint16_t size, std::shared_ptr<ParameterDescriptor> descriptor);

  // Appends one value of exactly get_size() bytes; std::length_error otherwise.
  void add_data(const uint8_t *data, size_t length) {
    if (length != size) {
      throw_invalid_data_size(size, length);
    }
    builder->add_data(data, length);
  }

  uint32_t get_index() const;
  uint16_t get_size() const { return size; }
  const std::shared_ptr<ParameterDescriptor> &get_parameter() const;
  std::string repr() const;

  uint32_t get_datapoint_count() const;
  ColumnList build_columns() const;
  void clear();
  void drop_last();

 private:
  uint32_t index;
  uint16_t size;
  std::shared_ptr<ParameterDescriptor> descriptor;
  // Copies of a slot share it, and with it the collected column.
  std::shared_ptr<GenericBuilder> builder;
};
