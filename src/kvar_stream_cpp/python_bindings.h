// Registration functions of the Python classes, one per source file, called by
// the module entry in this order, and the hand-over of Arrow tables to pyarrow.
#pragma once

#include <memory>

#include <nanobind/nanobind.h>
// Every translation unit sees the same casters, so one native type never
// converts differently from one file to the next.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <arrow/python/pyarrow.h>

#include "descriptor/type_descriptor.h"

namespace nb = nanobind;

void init_type_descriptor(nb::module_ &m);       // bindings/type_descriptor.cpp
void init_parameter_descriptor(nb::module_ &m);  // bindings/parameter_descriptor.cpp
void init_fixed_size_parameter(nb::module_ &m);  // bindings/fixed_size_parameter.cpp
void init_parameterset(nb::module_ &m);          // bindings/parameterset.cpp
void init_stream_processor(nb::module_ &m);      // bindings/stream_processor.cpp

namespace nanobind::detail {

// A native table reaches Python as a pyarrow.lib.Table over the same native
// table (shared, not copied). Tables are never accepted from Python.
template <>
struct type_caster<std::shared_ptr<arrow::Table>> {
  NB_TYPE_CASTER(std::shared_ptr<arrow::Table>, const_name("pyarrow.lib.Table"))

  bool from_python(handle, uint8_t, cleanup_list *) noexcept { return false; }

  static handle from_cpp(const std::shared_ptr<arrow::Table> &table, rv_policy,
                         cleanup_list *) noexcept {
    // A null result leaves pyarrow's error set, which reaches the caller as it is.
    return arrow::py::wrap_table(table);
  }
};

// The abstract descriptor has no Python class: it reaches Python as an object
// of its concrete class, also when no Python object stands for it yet.
template <>
struct type_caster<std::shared_ptr<GenericTypeDescriptor>> {
  using Primitive = make_caster<std::shared_ptr<PrimitiveTypeDescriptor>>;
  using Composite = make_caster<std::shared_ptr<CompositeTypeDescriptor>>;
  NB_TYPE_CASTER(std::shared_ptr<GenericTypeDescriptor>,
                 Primitive::Name + const_name(" | ") + Composite::Name)

  bool from_python(handle, uint8_t, cleanup_list *) noexcept { return false; }

  static handle from_cpp(const std::shared_ptr<GenericTypeDescriptor> &descriptor, rv_policy policy,
                         cleanup_list *cleanup) noexcept {
    if (auto primitive = std::dynamic_pointer_cast<PrimitiveTypeDescriptor>(descriptor)) {
      return Primitive::from_cpp(primitive, policy, cleanup);
    }
    if (auto composite = std::dynamic_pointer_cast<CompositeTypeDescriptor>(descriptor)) {
      return Composite::from_cpp(composite, policy, cleanup);
    }
    return handle();
  }
};

}  // namespace nanobind::detail
