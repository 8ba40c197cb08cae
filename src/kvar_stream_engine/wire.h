// The packets' fields where the device library lays them out, read through
// its little-endian loads: the engine decodes the same bytes to the same
// values on every CPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "stream_packet.h"

namespace wire {

// Data and event packets share their 10-byte header; identifier packets
// open with 8 bytes before their items.
constexpr size_t header_size = sizeof(streaming_data_packet_header_t);
constexpr size_t identifier_at = offsetof(stream_packet_header_t, identifier);
constexpr size_t timestamp_at = offsetof(streaming_data_packet_header_t, timestamp);
constexpr size_t sequence_at = offsetof(streaming_data_packet_header_t, sequence_number);
constexpr size_t items_at = sizeof(streaming_identifier_packet_header_t);
static_assert(sizeof(streaming_event_packet_header_t) == header_size &&
                  offsetof(streaming_event_packet_header_t, timestamp) == timestamp_at &&
                  offsetof(streaming_event_packet_header_t, sequence_number) == sequence_at,
              "event and data packets share their header");

constexpr uint8_t identifier_type = STREAM_STREAM_PACKET_TYPE_IDENTIFIER;
constexpr uint8_t data_type = STREAM_STREAM_PACKET_TYPE_DATA;
constexpr uint8_t event_type = STREAM_STREAM_PACKET_TYPE_EVENT;

constexpr bool host_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

inline uint8_t type(const uint8_t *packet) { return packet[0]; }
inline uint16_t identifier(const uint8_t *packet) {
  return stream_packet_load_le16(packet + identifier_at);
}
// Of data and event packets.
inline uint32_t timestamp(const uint8_t *packet) {
  return stream_packet_load_le32(packet + timestamp_at);
}
inline uint16_t sequence(const uint8_t *packet) {
  return stream_packet_load_le16(packet + sequence_at);
}

// Reverses `width` bytes in place on a big-endian host: a little-endian
// value as the host holds it. Nothing to do on a little-endian one.
inline void to_host(uint8_t *bytes, size_t width) {
  if constexpr (host_big) {
    for (size_t low = 0, high = width; low + 1 < high; ++low, --high) {
      const uint8_t byte = bytes[low];
      bytes[low] = bytes[high - 1];
      bytes[high - 1] = byte;
    }
  } else {
    (void)bytes;
    (void)width;
  }
}

// A little-endian value of a payload (integer or IEEE float).
template <typename T>
T load(const uint8_t *bytes) {
  uint8_t ordered[sizeof(T)];
  std::memcpy(ordered, bytes, sizeof ordered);
  to_host(ordered, sizeof ordered);
  T value;
  std::memcpy(&value, ordered, sizeof value);
  return value;
}

}  // namespace wire
