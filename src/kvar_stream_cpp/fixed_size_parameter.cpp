#include "fixed_size_parameter.h"

#include <cstdio>
#include <stdexcept>


#include "python_bindings.h"

FixedSizeParameter::FixedSizeParameter(uint32_t index, uint16_t size,
                                       std::shared_ptr<ParameterDescriptor> descriptor)
    : index(index), size(size), descriptor(std::move(descriptor)) {
  if (size == 0) {
    throw std::invalid_argument("Size must be greater than 0.");
  }
  const auto &type_descriptor = this->descriptor->get_type_descriptor();
  // C stdio on purpose: the lines belong to the process, not to sys.stdout.
  std::printf("New FixedSizeParameter: '%s'\n", this->descriptor->get_name().c_str());
  std::printf("Type descriptor: %s\n", this->descriptor->repr().c_str());
  if (auto primitive = std::dynamic_pointer_cast<PrimitiveTypeDescriptor>(type_descriptor)) {
    builder = std::make_shared<PrimitiveBuilder>(std::to_string(index), std::move(primitive));
  } else if (std::dynamic_pointer_cast<CompositeTypeDescriptor>(type_descriptor)) {
    builder = std::make_shared<CompositeBuilder>(this->descriptor);
  } else {
    throw std::runtime_error("Unsupported type descriptor for FixedSizeParameter.");
  }
}

uint32_t FixedSizeParameter::get_index() const { return index; }

const std::shared_ptr<ParameterDescriptor> &FixedSizeParameter::get_parameter() const {
  return descriptor;
}

std::string FixedSizeParameter::repr() const { return "FixedSizeParameter()"; }

uint32_t FixedSizeParameter::get_datapoint_count() const { return builder->get_datapoint_count(); }

ColumnList FixedSizeParameter::build_columns() const { return builder->build_columns(); }

void FixedSizeParameter::clear() { builder->clear(); }

void FixedSizeParameter::drop_last() { builder->drop_last(); }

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
