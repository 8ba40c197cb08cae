// Python classes of the value types.
#include "descriptor/type_descriptor.h"

#include <arrow/type.h>

#include "python_bindings.h"

void init_type_descriptor(nb::module_ &m) {
  // PrimitiveBuilder takes the column width from get_size and the column format from
  // get_arrow_type, so the size and Arrow type given here must describe the same value, for
  // example 4 bytes with int32.
  nb::class_<PrimitiveTypeDescriptor>(m, "PrimitiveTypeDescriptor")
      .def(nb::init<std::string, size_t, std::shared_ptr<arrow::DataType>>(), nb::arg("name"),
           nb::arg("size"), nb::arg("arrow_data_type"))
      .def("get_size", &PrimitiveTypeDescriptor::get_size,
           "Get the size of the primitive type descriptor")
      .def("get_arrow_type", &PrimitiveTypeDescriptor::get_arrow_type, "Get the Arrow data type")
      .def("get_name", &PrimitiveTypeDescriptor::get_name,
           "Get the name of the primitive type descriptor")
      .def_static("get_by_name", &PrimitiveTypeDescriptor::get_by_name, nb::arg("name"),
                  "Get the primitive type descriptor by name")
      .def("__repr__", &PrimitiveTypeDescriptor::repr,
           "Get string representation of the primitive type descriptor");

  using AddPrimitive = void (CompositeTypeDescriptor::*)(const std::string &,
                                                         std::shared_ptr<PrimitiveTypeDescriptor>);
  using AddComposite = void (CompositeTypeDescriptor::*)(const std::string &,
                                                         std::shared_ptr<CompositeTypeDescriptor>);
  // add_member is overloaded, so its plain address would be ambiguous; the casts pick one
  // signature each. Python sees a single add_member, and nanobind chooses by the class of the
  // descriptor passed. A composite is accepted as a member at this point, but CompositeBuilder
  // throws on nested ones, so such a type can be described without being buildable into columns.
  nb::class_<CompositeTypeDescriptor>(m, "CompositeTypeDescriptor")
      .def(nb::init<>())
      .def("add_member", static_cast<AddPrimitive>(&CompositeTypeDescriptor::add_member),
           nb::arg("name"), nb::arg("descriptor"))
      .def("add_member", static_cast<AddComposite>(&CompositeTypeDescriptor::add_member),
           nb::arg("name"), nb::arg("descriptor"))
      .def("get_size", &CompositeTypeDescriptor::get_size,
           "Get the size of the composite type descriptor")
      .def("__repr__", &CompositeTypeDescriptor::repr,
           "Get string representation of the composite type descriptor");
}
