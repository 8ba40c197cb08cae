// Registration functions of the engine's Python classes, one per binding
// source, called by the module entry in this order.
#pragma once

#include <nanobind/nanobind.h>
// Every translation unit sees the same casters.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <memory>

#include "table.h"

namespace nb = nanobind;

// What the Python class Table holds: a finished table, shared with the
// streams handed out for it.
struct TableHandle {
  std::shared_ptr<const Table> table;
};

void init_io(nb::module_ &m);      // bindings/io.cpp: capture files, COBS, UDP, recording
void init_table(nb::module_ &m);   // bindings/table.cpp: finished tables
void init_config(nb::module_ &m);  // bindings/config.cpp: the engine's settings
void init_engine(nb::module_ &m);  // bindings/engine.cpp: decoding per device
