// The decoder's picture of one parameter set: born from its identifier packet,
// fed by its data packets, flushed to Arrow tables.
//
// The layout is compiled once, as slots are added, into a plan of fixed-size
// copies. A data packet is then a few checks and one copy of its timestamp,
// sequence number and payload into a small block of rows that stays in the
// cache; a full block is spread into the columns one column at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "column.h"
#include "descriptor/parameter_descriptor.h"
#include "fixed_size_parameter.h"
#include "row_stager.h"
#include "stream_packet.h"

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
  // What became of a data packet, in the order of the checks.
  enum class DataPacket { accepted, too_small, wrong_type, hash_mismatch, wrong_size, refused };

  ParameterSet(uint16_t identifier, uint32_t definition_identifier,
               std::shared_ptr<ParameterMapDescriptor> parameter_map);
  // The plan points into the slots' columns, so a copy would write into the
  // same columns as the original.
  ParameterSet(const ParameterSet &) = delete;
  ParameterSet &operator=(const ParameterSet &) = delete;

  // One slot per item of the packet, in item order; std::invalid_argument
  // when the packet is invalid or names an index the map lacks.
  static std::shared_ptr<ParameterSet> from_identifier_data(
      const uint8_t *data, size_t size, std::shared_ptr<ParameterMapDescriptor> parameter_map);

  // Before the first data packet only (std::logic_error otherwise).
  void add(std::shared_ptr<FixedSizeParameter> parameter);
  uint16_t get_hash() const { return parameter_set_identifier; }

  // Takes one data packet whole, or nothing: a refused packet changes only
  // the error counter (of the four checks). Throws only when memory runs out.
  DataPacket add_data_packet(const uint8_t *data, size_t size) {
    if (size < sizeof(streaming_data_packet_header_t)) {
      return refuse(DataPacket::too_small);
    }
    if (data[offsetof(stream_packet_header_t, type)] != STREAM_STREAM_PACKET_TYPE_DATA) {
      return refuse(DataPacket::wrong_type);
    }
    uint16_t identifier;
    std::memcpy(&identifier, data + offsetof(stream_packet_header_t, identifier),
                sizeof identifier);
    if (identifier != parameter_set_identifier) {
      return refuse(DataPacket::hash_mismatch);
    }
    return add_routed_data_packet(data, size);
  }
  // add_data_packet for a packet whose header was routed here: at least a
  // header long, of the data type and with this set's identifier.
  DataPacket add_routed_data_packet(const uint8_t *data, size_t size) {
    if (size != packet_size) {
      return refuse(DataPacket::wrong_size);
    }
    if (!layout_refusal.empty()) {
      return DataPacket::refused;
    }
    RowStager::copy(rows.next_row(), data + row_start, rows.row_size());
    ++statistics.data_packets;
    return DataPacket::accepted;
  }
  // The error text of a refused data packet.
  const std::string &refusal_message(DataPacket outcome) const;

  // add_data_packet, with a refusal thrown: std::invalid_argument for the
  // four checks, std::length_error for a value its type refuses.
  void parse_data_packet(const uint8_t *data, size_t size);
  void parse_identifier_data(const uint8_t *data, size_t size);
  // Everything collected since the last flush; on failure nothing is emptied.
  std::shared_ptr<arrow::Table> flush_to_arrow_table();

 private:
  // Where the staged row starts in a data packet: at the timestamp.
  static constexpr size_t row_start = offsetof(streaming_data_packet_header_t, timestamp);

  DataPacket refuse(DataPacket outcome) {
    ++statistics.decoding_errors;
    return outcome;
  }

  std::shared_ptr<ParameterMapDescriptor> parameter_map;
  std::vector<std::shared_ptr<FixedSizeParameter>> parameters;
  Column timestamp;
  Column sequence_number;
  uint16_t parameter_set_identifier;
  uint32_t definition_identifier;
  uint64_t data_size = 0;  // payload bytes of every data packet; 64 bits cannot overflow
  uint64_t packet_size;    // the whole data packet
  // Rows of timestamp, sequence number and payload, and the columns in
  // table order.
  RowStager rows;
  // The error every data packet of this layout meets, or empty.
  std::string layout_refusal;
  ParametersetStatistics statistics;
};
