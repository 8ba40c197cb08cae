// What every packet source hands the engine: one packet's bytes, when it was
// captured and who sent it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

// The sender of a packet: an IPv4 or IPv6 address with its UDP port, or
// nobody (a byte link, a capture without addresses, merged sources).
struct SourceAddress {
  enum class Family : uint8_t { none, ipv4, ipv6 };

  Family family = Family::none;
  uint16_t port = 0;
  // Network byte order; IPv4 uses the first four bytes, the rest stay zero.
  std::array<uint8_t, 16> address{};

  // Compared for every packet: two words, not a call to memcmp.
  bool operator==(const SourceAddress &other) const {
    uint64_t mine[2], theirs[2];
    std::memcpy(mine, address.data(), sizeof mine);
    std::memcpy(theirs, other.address.data(), sizeof theirs);
    return family == other.family && port == other.port && mine[0] == theirs[0] &&
           mine[1] == theirs[1];
  }
  bool operator!=(const SourceAddress &other) const { return !(*this == other); }
  // "10.0.0.2:5005", "[2001:db8::1]:5005", or "" for nobody.
  std::string text() const;
};

// Where a packet source delivers, one packet at a time.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // data is borrowed for the call only. capture_ns: nanoseconds since the
  // Unix epoch, 0 when the source has no clock.
  virtual void packet(const uint8_t *data, size_t size, int64_t capture_ns,
                      const SourceAddress &source) = 0;
};
