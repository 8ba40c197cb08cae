// Python class of a parameter slot: created and inspected, never fed.
#include "fixed_size_parameter.h"

#include "python_bindings.h"

// Arguments are converted to the constructor's exact types first, so a size of 65536 or a negative
// index raises a TypeError before any object is built. The descriptor is passed as a shared_ptr,
// so Python and C++ share its ownership.
void init_fixed_size_parameter(nb::module_ &m) {
  nb::class_<FixedSizeParameter>(m, "FixedSizeParameter")
      .def(nb::init<uint32_t, uint16_t, std::shared_ptr<ParameterDescriptor>>(), nb::arg("index"),
           nb::arg("size"), nb::arg("parameter"),
           "Create a new FixedSizeParameter with the given index, size, and parmameter.")
      .def("get_index", &FixedSizeParameter::get_index, "Get the index of the parameter.")
      .def("get_size", &FixedSizeParameter::get_size, "Get the size of the parameter.")
      .def("get_parameter", &FixedSizeParameter::get_parameter, "Get the parameter descriptor.")
      .def("__repr__", &FixedSizeParameter::repr);
}
