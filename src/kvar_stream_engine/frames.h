// One link-layer frame of a capture taken apart down to its UDP payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "packet.h"

// Link types (the numbers of pcap and pcapng headers) that carry IP.
enum Linktype : uint32_t {
  linktype_null = 0,
  linktype_ethernet = 1,
  linktype_raw = 101,
  linktype_loop = 108,
  linktype_linux_sll = 113,
  linktype_ipv4 = 228,
  linktype_ipv6 = 229,
  linktype_linux_sll2 = 276,
};

enum class FrameVerdict : uint8_t {
  udp,       // a whole UDP datagram; payload, size and source are set
  skipped,   // no UDP datagram: other protocols and link types, fragments, cut short
  filtered,  // a UDP datagram neither from nor to the port asked for
};

struct UdpPayload {
  const uint8_t *data = nullptr;
  size_t size = 0;
  SourceAddress source;
};

// port < 0 keeps every port. The payload points into frame.
FrameVerdict udp_payload(uint32_t linktype, const uint8_t *frame, size_t size, int port, UdpPayload &out);
