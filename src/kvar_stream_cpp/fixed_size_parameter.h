// One parameter slot of a parameter set: the announced index and value size,
// the parameter's descriptor and the column builder its type calls for.
//
// A slot describes where its values go; it writes none of them. The set's
// copy plan (RowStager) moves the bytes of every value into the columns that
// the slot's builder lays out. The name is the module's Python class's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "builder.h"
#include "descriptor/parameter_descriptor.h"

class FixedSizeParameter {
 public:
  // Prints the two diagnostic lines of a new slot to the process's stdout.
  FixedSizeParameter(uint32_t index, uint16_t size,
                     std::shared_ptr<ParameterDescriptor> descriptor);

  uint32_t get_index() const;
  uint16_t get_size() const;
  const std::shared_ptr<ParameterDescriptor> &get_parameter() const;
  std::string repr() const;
  // Copies of a slot share it, and with it the collected columns.
  GenericBuilder &get_builder() const;

 private:
  uint32_t index;
  uint16_t size;
  std::shared_ptr<ParameterDescriptor> descriptor;
  std::shared_ptr<GenericBuilder> builder;
};
