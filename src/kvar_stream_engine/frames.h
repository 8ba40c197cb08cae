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
FrameVerdict dissect_frame(uint32_t linktype, const uint8_t *frame, size_t size, int port,
                           UdpPayload &out);

// dissect_frame, with the common case of a telemetry capture inline (UDP in
// IPv4 without options over Ethernet), since it costs a few nanoseconds a
// packet where the general path costs several more.
inline FrameVerdict udp_payload(uint32_t linktype, const uint8_t *frame, size_t size, int port,
                                UdpPayload &out) {
  // Ethernet type 0x0800, IPv4 with a 20-byte header, no fragment, UDP.
  if (linktype == linktype_ethernet && size >= 42 && frame[12] == 0x08 && frame[13] == 0x00 &&
      frame[14] == 0x45 && (frame[20] & 0x3F) == 0 && frame[21] == 0 && frame[23] == 17) {
    size_t total = size_t(frame[16]) << 8 | frame[17];
    size_t length = size_t(frame[38]) << 8 | frame[39];
    if (total >= 20 && length >= 8 && length <= (total < size - 14 ? total : size - 14) - 20) {
      uint16_t source_port = uint16_t(frame[34] << 8 | frame[35]);
      uint16_t destination_port = uint16_t(frame[36] << 8 | frame[37]);
      if (port >= 0 && source_port != port && destination_port != port) {
        return FrameVerdict::filtered;
      }
      out.data = frame + 42;
      out.size = length - 8;
      out.source.family = SourceAddress::Family::ipv4;
      out.source.port = source_port;
      out.source.address = {frame[26], frame[27], frame[28], frame[29]};
      return FrameVerdict::udp;
    }
  }
  return dissect_frame(linktype, frame, size, port, out);
}
