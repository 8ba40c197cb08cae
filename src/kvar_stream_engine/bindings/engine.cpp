// Python class of the engine: packets in, per-device tables and summaries out.
#include "bindings.h"

void init_engine(nb::module_ &) {}
