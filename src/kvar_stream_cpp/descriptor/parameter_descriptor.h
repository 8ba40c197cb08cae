// The parameters a device may send (id, name, type) and the caller's map of
// them by id.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "descriptor/type_descriptor.h"

class ParameterDescriptor {
 public:
  ParameterDescriptor(uint32_t id, std::string name,
                      std::shared_ptr<PrimitiveTypeDescriptor> type_descriptor);
  ParameterDescriptor(uint32_t id, std::string name,
                      std::shared_ptr<CompositeTypeDescriptor> type_descriptor);

  // A parameter of the registry's "unknown" type (size 0).
  static std::shared_ptr<ParameterDescriptor> unknown_type(uint32_t id, std::string name);

  uint32_t get_id() const;
  std::string get_name() const;
  const std::shared_ptr<GenericTypeDescriptor> &get_type_descriptor() const;
  size_t get_size() const;
  std::string repr() const;

 private:
  ParameterDescriptor(uint32_t id, std::string name,
                      std::shared_ptr<GenericTypeDescriptor> type_descriptor);

  uint32_t id;
  std::string name;
  std::shared_ptr<GenericTypeDescriptor> type_descriptor;
};

class ParameterMapDescriptor {
 public:
  ParameterMapDescriptor() = default;

  std::optional<std::shared_ptr<ParameterDescriptor>> find_by_id(uint32_t key) const;
  std::optional<std::shared_ptr<ParameterDescriptor>> find_by_name(const std::string &name) const;
  // Inserts, or replaces the descriptor stored under the same id.
  void add_parameter(std::shared_ptr<ParameterDescriptor> parameter);
  std::string repr() const;

 private:
  std::unordered_map<uint32_t, std::shared_ptr<ParameterDescriptor>> parameter_map;
};
