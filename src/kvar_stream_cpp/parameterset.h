// The decoder's picture of one parameter set: born from its identifier packet,
// fed by its data packets, flushed to Arrow tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "descriptor/parameter_descriptor.h"
#include "fixed_size_parameter.h"

namespace arrow {
class Table;
}

// The set's own counters; nothing reads them yet.
struct ParametersetStatistics {
  uint32_t decoding_errors = 0;     // data packets refused by the set's own checks
  uint32_t identifier_packets = 0;  // repeats of the identifier packet
  uint32_t data_packets = 0;        // data packets accepted
};

class ParameterSet {
 public:
  ParameterSet(uint16_t identifier, uint32_t definition_identifier,
               std::shared_ptr<ParameterMapDescriptor> parameter_map);

  // One slot per item of the packet, in item order; nanobind::value_error when
  // the packet is invalid or names an index the map lacks.
  static std::shared_ptr<ParameterSet> from_identifier_data(
      const uint8_t *data, size_t size, std::shared_ptr<ParameterMapDescriptor> parameter_map);

  void add(std::shared_ptr<FixedSizeParameter> parameter);
  uint16_t get_hash() const { return parameter_set_identifier; }

  // Appends one value to every slot, or changes nothing but the error counter.
  void parse_data_packet(const uint8_t *data, size_t size);
  void parse_identifier_data(const uint8_t *data, size_t size);
  // Everything collected since the last flush; on failure nothing is emptied.
  std::shared_ptr<arrow::Table> flush_to_arrow_table();

 private:
  std::shared_ptr<ParameterMapDescriptor> parameter_map;
  std::vector<std::shared_ptr<FixedSizeParameter>> parameters;
  std::vector<uint32_t> timestamp;
  std::vector<uint16_t> sequence_number;
  uint16_t parameter_set_identifier;
  uint32_t definition_identifier;
  uint64_t data_size = 0;  // payload bytes of every data packet; 64 bits cannot overflow
  ParametersetStatistics statistics;
};
