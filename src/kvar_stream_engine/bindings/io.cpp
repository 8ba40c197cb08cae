// Python classes of the packet sources: capture files, COBS byte streams, UDP
// sockets, and the pcapng recorder.
#include "bindings.h"
#include "packet.h"

void init_io(nb::module_ &m) {
  nb::class_<PacketSink>(m, "PacketSink", "Where a packet source delivers its packets.");
}
