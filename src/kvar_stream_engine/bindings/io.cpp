// Python classes of the packet sources: capture files, COBS byte streams, UDP
// sockets, and the pcapng recorder.
#include "bindings.h"

void init_io(nb::module_ &) {}
