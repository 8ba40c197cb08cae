#include "descriptor/parameter_descriptor.h"

#include <stdexcept>


#include "python_bindings.h"

ParameterDescriptor::ParameterDescriptor(uint32_t id, std::string name,
                                         std::shared_ptr<GenericTypeDescriptor> type_descriptor)
    : id(id), name(std::move(name)), type_descriptor(std::move(type_descriptor)) {}

ParameterDescriptor::ParameterDescriptor(uint32_t id, std::string name,
                                         std::shared_ptr<PrimitiveTypeDescriptor> type_descriptor)
    : ParameterDescriptor(id, std::move(name),
                          std::shared_ptr<GenericTypeDescriptor>(std::move(type_descriptor))) {}

ParameterDescriptor::ParameterDescriptor(uint32_t id, std::string name,
                                         std::shared_ptr<CompositeTypeDescriptor> type_descriptor)
    : ParameterDescriptor(id, std::move(name),
                          std::shared_ptr<GenericTypeDescriptor>(std::move(type_descriptor))) {}

std::shared_ptr<ParameterDescriptor> ParameterDescriptor::unknown_type(uint32_t id,
                                                                       std::string name) {
  return std::make_shared<ParameterDescriptor>(id, std::move(name),
                                               PrimitiveTypeDescriptor::get_by_name("unknown"));
}

uint32_t ParameterDescriptor::get_id() const { return id; }

std::string ParameterDescriptor::get_name() const { return name; }

const std::shared_ptr<GenericTypeDescriptor> &ParameterDescriptor::get_type_descriptor() const {
  return type_descriptor;
}

size_t ParameterDescriptor::get_size() const { return type_descriptor->get_size(); }

std::string ParameterDescriptor::repr() const {
  return "Parameter(id=" + std::to_string(id) + ", name=" + name +
         ", type_descriptor=" + type_descriptor->repr() + ")";
}

ParameterMapDescriptor::ParameterMapDescriptor(const nb::dict &parameter_map) {
  // A snapshot of the entries: converting a key may run Python code that
  // changes the dict under a live iteration.
  for (nb::handle item : parameter_map.items()) {
    nb::object key = item[0], value = item[1];
    // Implicit conversion, so the keys 1 and "1" name the same id; std::bad_cast otherwise.
    const auto id = nb::cast<uint32_t>(key, true);
    std::shared_ptr<ParameterDescriptor> parameter;
    if (nb::isinstance<CompositeTypeDescriptor>(value)) {
      parameter = std::make_shared<ParameterDescriptor>(
          id, std::to_string(id), nb::cast<std::shared_ptr<CompositeTypeDescriptor>>(value));
    } else if (nb::isinstance<PrimitiveTypeDescriptor>(value)) {
      parameter = std::make_shared<ParameterDescriptor>(
          id, std::to_string(id), nb::cast<std::shared_ptr<PrimitiveTypeDescriptor>>(value));
    } else {
      throw std::runtime_error("Unknown type descriptor in ParameterDefinition");
    }
    this->parameter_map[id] = std::move(parameter);
  }
}

std::optional<std::shared_ptr<ParameterDescriptor>> ParameterMapDescriptor::find_by_id(
    uint32_t key) const {
  auto found = parameter_map.find(key);
  if (found == parameter_map.end()) {
    return std::nullopt;
  }
  return found->second;
}

std::optional<std::shared_ptr<ParameterDescriptor>> ParameterMapDescriptor::find_by_name(
    const std::string &name) const {
  for (const auto &entry : parameter_map) {
    if (entry.second->get_name() == name) {
      return entry.second;
    }
  }
  return std::nullopt;
}

void ParameterMapDescriptor::add_parameter(std::shared_ptr<ParameterDescriptor> parameter) {
  const auto id = parameter->get_id();
  parameter_map[id] = std::move(parameter);
}

std::string ParameterMapDescriptor::repr() const {
  std::string text = "ParameterMapDescriptor(";
  const char *separator = "";
  for (const auto &entry : parameter_map) {
    text += separator + entry.second->repr();
    separator = ", ";
  }
  return text + ")";
}

void init_parameter_descriptor(nb::module_ &m) {
  nb::class_<ParameterDescriptor>(m, "ParameterDescriptor")
      .def(nb::init<uint32_t, std::string, std::shared_ptr<PrimitiveTypeDescriptor>>(),
           nb::arg("id"), nb::arg("name"), nb::arg("type_descriptor"))
      .def(nb::init<uint32_t, std::string, std::shared_ptr<CompositeTypeDescriptor>>(),
           nb::arg("id"), nb::arg("name"), nb::arg("type_descriptor"))
      .def("get_id", &ParameterDescriptor::get_id, "Get the ID of the parameter")
      .def("get_name", &ParameterDescriptor::get_name, "Get the name of the parameter")
      .def("get_type_descriptor", &ParameterDescriptor::get_type_descriptor,
           "Get the type descriptor of the parameter")
      .def("get_size", &ParameterDescriptor::get_size, "Get the size of the parameter")
      .def_static("unknown_type", &ParameterDescriptor::unknown_type, nb::arg("id"),
                  nb::arg("name"), "Create an unknown type parameter descriptor")
      .def("__repr__", &ParameterDescriptor::repr,
           "Get string representation of the parameter descriptor");

  constexpr const char *map_constructor_doc =
      "Constructor for the ParameterMapDescriptor. Initializes with parameter map.";
  nb::class_<ParameterMapDescriptor>(m, "ParameterMapDescriptor")
      .def(nb::init<const nb::dict &>(), nb::arg("parameter_map"), map_constructor_doc)
      .def(nb::init<>(), map_constructor_doc)
      .def("find_by_id", &ParameterMapDescriptor::find_by_id, nb::arg("key"),
           "Get a ParameterDescriptor by its key.")
      .def("find_by_name", &ParameterMapDescriptor::find_by_name, nb::arg("name"),
           "Get a ParameterDescriptor by its name.")
      .def("add_parameter", &ParameterMapDescriptor::add_parameter, nb::arg("parameter"),
           "Add a parameter to the map.")
      .def("__repr__", &ParameterMapDescriptor::repr,
           "Get string representation of the parameter map descriptor.");
}
