// Entry of kvar_stream._engine: loads pyarrow's bridge, then registers the
// classes.
#include <arrow/python/pyarrow.h>

#include "bindings.h"

NB_MODULE(_engine, m) {
  if (arrow::py::import_pyarrow() != 0) {
    throw nb::python_error();
  }
  init_io(m);
  init_engine(m);
  init_row_messages(m);
}
