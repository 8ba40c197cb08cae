// Entry point of decoding: dispatches packets to the parameter sets it learns
// from identifier packets, and counts what came in and what failed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "descriptor/parameter_descriptor.h"
#include "parameterset.h"
#include "stream_packet.h"

struct KvarStreamStatistics {
  uint32_t identifier_decoding_errors = 0;
  uint32_t data_decoding_errors = 0;
  uint32_t event_decoding_errors = 0;
  uint32_t other_errors = 0;  // packets under 10 bytes, and failures of other types
  uint32_t received_events_packets = 0;
  uint32_t received_identifier_packets = 0;
  uint32_t received_data_packets = 0;  // those of a known set
  uint32_t received_unresolved_data_packets = 0;
  uint32_t received_other_packets = 0;

  std::string repr() const;
};

class KvarStreamDecoder {
 public:
  KvarStreamDecoder(std::shared_ptr<ParameterMapDescriptor> parameter_map, bool silent_errors);

  // Decodes one packet. Without silent_errors a failing packet throws
  // std::invalid_argument; everything done before the failure stays done.
  // Data packets of known sets, nearly all of a stream, take the inline path.
  void process_packet(const uint8_t *data, size_t size) {
    if (size >= sizeof(streaming_data_packet_header_t) &&
        data[offsetof(stream_packet_header_t, type)] == STREAM_STREAM_PACKET_TYPE_DATA) {
      uint16_t identifier;
      std::memcpy(&identifier, data + offsetof(stream_packet_header_t, identifier),
                  sizeof identifier);
      if (ParameterSet *known = find_set(identifier)) {
        ++statistics.received_data_packets;
        ParameterSet::DataPacket outcome;
        try {
          outcome = known->add_routed_data_packet(data, size);
        } catch (const std::exception &error) {
          return fail(STREAM_STREAM_PACKET_TYPE_DATA, error.what());
        }
        if (outcome != ParameterSet::DataPacket::accepted) {
          fail(STREAM_STREAM_PACKET_TYPE_DATA, known->refusal_message(outcome));
        }
        return;
      }
    }
    process_other_packet(data, size);
  }
  // The stored set itself, or null.
  std::shared_ptr<ParameterSet> find_parameter_set(uint16_t identifier) const;
  std::vector<uint16_t> get_parameter_set_identifiers() const;
  // Drops every stored set, then prints a line to the process's stdout.
  void clear_parameter_sets();
  const KvarStreamStatistics &get_statistics() const;

 private:
  void process_other_packet(const uint8_t *data, size_t size);
  void process_identifier_packet(ParameterSet *known, const uint8_t *data, size_t size);
  // Counts a failure of a packet of this type; throws unless errors are silent.
  void fail(uint8_t type, const std::string &message);
  // The stored set with this identifier, or null.
  ParameterSet *find_set(uint16_t identifier) {
    CachedSet &cached = recent_sets[identifier & 0xFF];
    if (cached.set != nullptr && cached.identifier == identifier) {
      return cached.set;
    }
    return find_and_cache(identifier);
  }
  ParameterSet *find_and_cache(uint16_t identifier);

  std::unordered_map<uint16_t, std::shared_ptr<ParameterSet>> parameter_sets_map;
  // Direct-mapped by the identifier's low byte: a hit costs one load and one
  // compare where the hash map costs a division and a chase, once per packet.
  struct CachedSet {
    uint16_t identifier = 0;
    ParameterSet *set = nullptr;  // owned by parameter_sets_map
  };
  std::array<CachedSet, 256> recent_sets{};
  std::shared_ptr<ParameterMapDescriptor> parameter_map;
  bool silent_errors;
  KvarStreamStatistics statistics;
};
