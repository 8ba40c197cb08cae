// Module entry: joins the binding domain, loads pyarrow's bridge once per
// process and registers the classes in dependency order.
#include "python_bindings.h"

#include <stdexcept>
#include <string>

namespace {

// The pending Python error as traceback.format_exception renders it, lines
// joined with newlines; the error is cleared. Errors raised by the import
// machinery have no traceback, and the binding library's own rendering aborts
// the process on those under the limited API, so this one never passes a
// missing traceback on and never lets a Python error escape.
std::string take_formatted_error() {
  nb::object error = nb::steal(PyErr_GetRaisedException());
  if (!error.is_valid()) {
    error = nb::none();
  }
  try {
    nb::object lines = nb::module_::import_("traceback").attr("format_exception")(error);
    return nb::cast<std::string>(nb::str("\n").attr("join")(lines));
  } catch (const std::exception &) {
    // Rendering failed (lack of memory, no traceback module): the error's own
    // text still says what went wrong.
  }
  PyErr_Clear();
  PyObject *text = PyObject_Str(error.ptr());
  const char *utf8 = text != nullptr ? PyUnicode_AsUTF8AndSize(text, nullptr) : nullptr;
  std::string message = utf8 != nullptr ? utf8 : "pyarrow could not be imported";
  Py_XDECREF(text);
  PyErr_Clear();
  return message;
}

// Constructed at most once per process; a failed construction leaves it
// unconstructed, so a later import attempt tries again.
struct PyarrowBridge {
  PyarrowBridge() {
    if (arrow::py::import_pyarrow() != 0) {
      // Carries pyarrow's own error text, with its traceback if it has one,
      // into the ImportError.
      throw std::runtime_error(take_formatted_error());
    }
  }
};

void load_pyarrow_bridge() { static const PyarrowBridge bridge; }

// Single-phase initialisation: the module keeps no per-module state.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,      "kvar_stream_cpp", nullptr, -1, nullptr, nullptr, nullptr, nullptr,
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
