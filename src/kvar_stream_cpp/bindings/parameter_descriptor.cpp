// Python classes of the parameters and the parameter map.
#include "descriptor/parameter_descriptor.h"

#include <stdexcept>

#include "python_bindings.h"

namespace {

// From a dict of id -> type descriptor; each parameter is named by its id.
ParameterMapDescriptor from_dict(const nb::dict &parameter_map) {
  ParameterMapDescriptor result;
  // A snapshot of the entries: converting a key may run Python code that
  // changes the dict under a live iteration.
  for (nb::handle item : parameter_map.items()) {
    // Both are held as owning references, so they outlive whatever Python code the key conversion
    // runs.
    nb::object key = item[0], value = item[1];
    // Implicit conversion, so the keys 1 and "1" name the same id; std::bad_cast otherwise.
    const auto id = nb::cast<uint32_t>(key, true);
    std::shared_ptr<ParameterDescriptor> parameter;
    // The check selects the constructor overload, since each one takes a shared_ptr to a concrete
    // descriptor class. A composite under key 7 becomes a parameter with id 7 and the name "7".
    if (nb::isinstance<CompositeTypeDescriptor>(value)) {
      parameter = std::make_shared<ParameterDescriptor>(
          id, std::to_string(id), nb::cast<std::shared_ptr<CompositeTypeDescriptor>>(value));
    } else if (nb::isinstance<PrimitiveTypeDescriptor>(value)) {
      parameter = std::make_shared<ParameterDescriptor>(
          id, std::to_string(id), nb::cast<std::shared_ptr<PrimitiveTypeDescriptor>>(value));
    } else {
      // None ends up here as well. The exception discards the local map, so a dict with one bad
      // value yields no partly filled map.
      throw std::runtime_error("Unknown type descriptor in ParameterDefinition");
    }
    // One dict can hold both 1 and "1" as separate keys, in which case this call is made twice
    // with id 1.
    result.add_parameter(std::move(parameter));
  }
  return result;
}

}  // namespace

void init_parameter_descriptor(nb::module_ &m) {
  // The two constructors differ only in the third argument, whose Python class decides which
  // overload accepts the call. Both descriptor classes must therefore be registered with nanobind,
  // which init_type_descriptor does, before either can be used.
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
  // For a custom __init__, nanobind passes a pointer to allocated but unconstructed memory, so the
  // lambda must build the map with placement new; assigning to *self would use an object that does
  // not exist yet. If from_dict throws, no map has been constructed. Calling without arguments
  // selects the second overload, which default-constructs the map.
  nb::class_<ParameterMapDescriptor>(m, "ParameterMapDescriptor")
      .def(
          "__init__",
          [](ParameterMapDescriptor *self, const nb::dict &parameter_map) {
            new (self) ParameterMapDescriptor(from_dict(parameter_map));
          },
          nb::arg("parameter_map"), map_constructor_doc)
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
