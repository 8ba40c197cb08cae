// Entry point of decoding: dispatches batches of packets to the parameter sets
// it learns from identifier packets, and counts what came in and what failed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <nanobind/nanobind.h>

#include "descriptor/parameter_descriptor.h"
#include "parameterset.h"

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

  // Decodes the packets in list order; every element must be bytes. Without
  // silent_errors the first failing packet ends the call with a ValueError.
  // Pending signals are handled every few tens of thousands of packets; an
  // exception from a handler (KeyboardInterrupt) ends the call too.
  void process_packets(const nanobind::list &bytes_list);
  // The stored set itself; nanobind::key_error for an unknown identifier.
  std::shared_ptr<ParameterSet> get_parameter_set(uint16_t identifier) const;
  std::vector<uint16_t> get_parameter_set_identifiers() const;
  void clear_parameter_sets();
  const KvarStreamStatistics &get_statistics() const;

 private:
  void process_packet(const uint8_t *data, size_t size);
  // The stored set with this identifier, or null.
  ParameterSet *find_set(uint16_t identifier);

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
