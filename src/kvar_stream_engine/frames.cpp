#include "frames.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint16_t ethertype_ipv4 = 0x0800;
constexpr uint16_t ethertype_ipv6 = 0x86DD;
constexpr uint16_t ethertype_vlan = 0x8100;
constexpr uint16_t ethertype_qinq = 0x88A8;
constexpr uint8_t protocol_udp = 17;

inline uint16_t be16(const uint8_t *bytes) { return uint16_t(bytes[0] << 8 | bytes[1]); }

inline uint32_t le32(const uint8_t *bytes) {
  return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
         uint32_t(bytes[3]) << 24;
}

inline uint32_t be32(const uint8_t *bytes) {
  return uint32_t(bytes[3]) | uint32_t(bytes[2]) << 8 | uint32_t(bytes[1]) << 16 |
         uint32_t(bytes[0]) << 24;
}

// room: the bytes after the UDP header's start that both the IP length
// fields and the capture vouch for.
FrameVerdict datagram(const uint8_t *udp, size_t room, const uint8_t *address,
                      SourceAddress::Family family, int port, UdpPayload &out) {
  if (room < 8) {
    return FrameVerdict::skipped;
  }
  size_t length = be16(udp + 4);
  if (length < 8 || length > room) {
    return FrameVerdict::skipped;
  }
  uint16_t source_port = be16(udp);
  if (port >= 0 && source_port != port && be16(udp + 2) != port) {
    return FrameVerdict::filtered;
  }
  out.data = udp + 8;
  out.size = length - 8;
  out.source.family = family;
  out.source.port = source_port;
  if (family == SourceAddress::Family::ipv4) {
    std::memcpy(out.source.address.data(), address, 4);
    std::memset(out.source.address.data() + 4, 0, 12);
  } else {
    std::memcpy(out.source.address.data(), address, 16);
  }
  return FrameVerdict::udp;
}

FrameVerdict ipv4(const uint8_t *ip, size_t size, int port, UdpPayload &out) {
  if (size < 20 || ip[0] >> 4 != 4) {
    return FrameVerdict::skipped;
  }
  size_t header = size_t(ip[0] & 0x0F) * 4;
  size_t total = be16(ip + 2);
  // Fragments (more-fragments flag or an offset) are not reassembled.
  if (header < 20 || total < header || header > size || (be16(ip + 6) & 0x3FFF) != 0 ||
      ip[9] != protocol_udp) {
    return FrameVerdict::skipped;
  }
  return datagram(ip + header, std::min(total, size) - header, ip + 12, SourceAddress::Family::ipv4,
                  port, out);
}

FrameVerdict ipv6(const uint8_t *ip, size_t size, int port, UdpPayload &out) {
  if (size < 40 || ip[0] >> 4 != 6) {
    return FrameVerdict::skipped;
  }
  size_t payload = be16(ip + 4);
  // A payload length of 0 belongs to a jumbogram: the capture tells the end.
  size_t end = payload != 0 ? std::min(40 + payload, size) : size;
  uint8_t next = ip[6];
  size_t at = 40;
  for (;;) {
    switch (next) {
      case protocol_udp:
        return datagram(ip + at, end - at, ip + 8, SourceAddress::Family::ipv6, port, out);
      case 0:     // hop-by-hop options
      case 43:    // routing
      case 60:    // destination options
      case 135:   // mobility
      case 139:   // host identity protocol
      case 140:   // shim6
      case 51:    // authentication header, counted in 4-byte units
      case 44: {  // fragment
        if (at + 8 > end) {
          return FrameVerdict::skipped;
        }
        size_t length = next == 51   ? (size_t(ip[at + 1]) + 2) * 4
                        : next == 44 ? 8
                                     : (size_t(ip[at + 1]) + 1) * 8;
        // Offset or more-fragments flag: part of a datagram; an atomic
        // fragment (both zero) holds all of it.
        if (next == 44 && (be16(ip + at + 2) & 0xFFF9) != 0) {
          return FrameVerdict::skipped;
        }
        next = ip[at];
        at += length;
        if (at > end) {
          return FrameVerdict::skipped;
        }
        break;
      }
      default:
        return FrameVerdict::skipped;
    }
  }
}

FrameVerdict by_ethertype(uint16_t ethertype, const uint8_t *ip, size_t size, int port,
                          UdpPayload &out) {
  if (ethertype == ethertype_ipv4) {
    return ipv4(ip, size, port, out);
  }
  if (ethertype == ethertype_ipv6) {
    return ipv6(ip, size, port, out);
  }
  return FrameVerdict::skipped;
}

FrameVerdict by_version(const uint8_t *ip, size_t size, int port, UdpPayload &out) {
  if (size == 0) {
    return FrameVerdict::skipped;
  }
  return ip[0] >> 4 == 6 ? ipv6(ip, size, port, out) : ipv4(ip, size, port, out);
}

}  // namespace

FrameVerdict dissect_frame(uint32_t linktype, const uint8_t *frame, size_t size, int port,
                           UdpPayload &out) {
  switch (linktype) {
    case linktype_ethernet: {
      if (size < 14) {
        return FrameVerdict::skipped;
      }
      uint16_t ethertype = be16(frame + 12);
      size_t at = 14;
      // VLAN tags, stacked ones too: a 2-byte tag, then the next type.
      while (ethertype == ethertype_vlan || ethertype == ethertype_qinq) {
        if (at + 4 > size) {
          return FrameVerdict::skipped;
        }
        ethertype = be16(frame + at + 2);
        at += 4;
      }
      return by_ethertype(ethertype, frame + at, size - at, port, out);
    }
    case linktype_linux_sll:
      return size < 16 ? FrameVerdict::skipped
                       : by_ethertype(be16(frame + 14), frame + 16, size - 16, port, out);
    case linktype_linux_sll2:
      return size < 20 ? FrameVerdict::skipped
                       : by_ethertype(be16(frame), frame + 20, size - 20, port, out);
    case linktype_null:
    case linktype_loop: {
      if (size < 4) {
        return FrameVerdict::skipped;
      }
      // The address family in the capturing host's byte order (NULL) or
      // big-endian (LOOP), told apart by which reading is small.
      uint32_t family = std::min(le32(frame), be32(frame));
      if (family == 2) {
        return ipv4(frame + 4, size - 4, port, out);
      }
      // IPv6 on Linux, NetBSD and OpenBSD, FreeBSD, and Darwin.
      if (family == 10 || family == 24 || family == 28 || family == 30) {
        return ipv6(frame + 4, size - 4, port, out);
      }
      return FrameVerdict::skipped;
    }
    case linktype_raw:
    case 12:  // raw IP under numbers from before LINKTYPE_RAW
    case 14:
    case linktype_ipv4:
    case linktype_ipv6:
      return by_version(frame, size, port, out);
    default:
      return FrameVerdict::skipped;
  }
}
