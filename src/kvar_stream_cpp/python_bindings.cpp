// Module entry: joins the binding domain, loads pyarrow's bridge once per
// process and registers the classes in dependency order.
#include "python_bindings.h"

#include <stdexcept>

namespace {

// Constructed at most once per process; a failed construction leaves it
// unconstructed, so a later import attempt tries again.
struct PyarrowBridge {
  PyarrowBridge() {
    if (arrow::py::import_pyarrow() != 0) {
      // Carries pyarrow's own error text with its traceback into the ImportError.
      throw std::runtime_error(nb::python_error().what());
    }
  }
};

void load_pyarrow_bridge() { static const PyarrowBridge bridge; }

// Single-phase initialisation: the module keeps no per-module state.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "kvar_stream_cpp",
    nullptr,
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nb::detail::nb_module_free,
};

}  // namespace

extern "C" NB_EXPORT PyObject *PyInit_kvar_stream_cpp() {
  nb::detail::nb_module_exec(NB_DOMAIN_STR, nullptr);
  PyObject *module = PyModule_Create(&module_definition);
  if (module == nullptr) {
    nb::detail::nb_module_free(nullptr);  // the reference a module would have released
    return nullptr;
  }
  nb::module_ m = nb::steal<nb::module_>(module);
  try {
    load_pyarrow_bridge();
    init_type_descriptor(m);
    init_parameter_descriptor(m);
    init_fixed_size_parameter(m);
    init_parameterset(m);
    init_stream_processor(m);
  } catch (const std::exception &e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
  return m.release().ptr();
}
