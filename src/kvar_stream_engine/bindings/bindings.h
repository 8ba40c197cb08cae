// Registration functions of the engine's Python classes, one per binding
// source, called by the module entry in this order.
#pragma once

#include <nanobind/nanobind.h>
// Every translation unit sees the same casters.
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace nb = nanobind;

void init_io(nb::module_ &m);            // bindings/io.cpp: capture files, COBS, UDP, recording
void init_engine(nb::module_ &m);        // bindings/engine.cpp: decoding per device
void init_row_messages(nb::module_ &m);  // bindings/row_messages.cpp: rows as messages
