// Everything one source sent: its sets (learnt from its identifier packets,
// a repeated identifier with another layout taken as a collision and decoded
// with the new layout from there), its events and its counters. Decisions
// are made per packet, where the packet is seen.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "set_stream.h"
#include "wire.h"

class Engine;

// What came in and what could not be decoded, as the module's processor
// counts it.
struct Counters {
  uint64_t identifier_decoding_errors = 0;
  uint64_t data_decoding_errors = 0;
  uint64_t event_decoding_errors = 0;
  uint64_t other_errors = 0;  // packets under 10 bytes
  uint64_t received_events_packets = 0;
  uint64_t received_identifier_packets = 0;
  uint64_t received_data_packets = 0;  // those of a known set
  uint64_t received_unresolved_data_packets = 0;
  uint64_t received_other_packets = 0;
};

struct Collision {
  uint16_t identifier;
  std::shared_ptr<const SetLayout> earlier, later;
  uint64_t packet;  // its position in the source's packets
};

// A finished table for one output.
struct Piece {
  std::string key;
  std::string source;
  int32_t identifier;  // -1 for events
  std::shared_ptr<const Table> table;
};

class DeviceStream {
 public:
  DeviceStream(Engine &engine, std::string name);
  DeviceStream(const DeviceStream &) = delete;
  DeviceStream &operator=(const DeviceStream &) = delete;

  void packet(const uint8_t *data, size_t size, int64_t capture_ns) {
    ++packet_count;
    // The common case first: a data packet of a set in use, of its size.
    if (size >= wire::header_size && wire::type(data) == wire::data_type) {
      const uint16_t identifier = wire::identifier(data);
      Recent &recent = recent_sets[identifier & 0xFF];
      if (recent.set != nullptr && recent.identifier == identifier) {
        return data_packet(*recent.set, data, size, capture_ns);
      }
      const auto found = current.find(identifier);
      if (found != current.end()) {
        recent = {identifier, found->second};
        return data_packet(*found->second, data, size, capture_ns);
      }
    }
    other_packet(data, size, capture_ns);
  }

  const std::string &name() const { return source_name; }
  uint64_t packets() const { return packet_count; }
  const Counters &counters() const { return counts; }
  // Every event packet long enough for its header becomes a row, unless its
  // payload passes the bound of event bytes.
  uint64_t events() const { return counts.received_events_packets - counts.event_decoding_errors; }
  // Rows and events decoded: what makes a sender worth its slot.
  uint64_t decoded() const {
    return counts.received_data_packets - counts.data_decoding_errors + events();
  }
  // Set by the engine once the stream has decoded enough to keep its slot.
  bool proven() const { return is_proven; }
  void prove() { is_proven = true; }
  const std::vector<Collision> &collisions() const { return collision_list; }
  uint64_t collision_count() const { return collisions_seen; }
  // Reports of streams let go that the summary no longer lists.
  uint64_t dropped_reports() const { return reports_dropped; }
  // Every set this source sent, in the order they were first announced:
  // those kept, then those let go.
  std::vector<SetReport> reports() const;
  size_t kept_columns() const;

  // Bytes of rows and events since the last flush.
  size_t pending_bytes() const;
  // Flushes the sets with at least `rows` rows pending (or every set, and
  // the events, when everything), and the sets that never handed out a
  // table, into pieces.
  void collect(size_t rows, bool everything, std::vector<Piece> &pieces);

 private:
  void data_packet(SetStream &set, const uint8_t *data, size_t size, int64_t capture_ns) {
    ++counts.received_data_packets;
    if (size != set.packet_size()) {
      ++counts.data_decoding_errors;
      return;
    }
    set.add(data, capture_ns);
  }
  void other_packet(const uint8_t *data, size_t size, int64_t capture_ns);
  void identifier_packet(const uint8_t *data, size_t size);
  void event_packet(const uint8_t *data, size_t size, int64_t capture_ns);
  // The source's stream of this layout: kept from before, or new.
  SetStream *stream_for(const std::shared_ptr<const SetLayout> &layout);
  // Lets go of the idle streams beyond the limit, oldest first.
  void trim_idle();
  const ArrayData &source_column(int64_t rows);
  void flush(SetStream &set, std::vector<Piece> &pieces);
  std::shared_ptr<const Table> flush_events();

  Engine &engine;
  std::string source_name;
  uint64_t packet_count = 0;
  bool is_proven = false;
  Counters counts;
  // Streams kept, in use or idle, in the order they were made.
  std::vector<std::unique_ptr<SetStream>> streams;
  std::unordered_map<const SetLayout *, SetStream *> by_layout;
  std::unordered_map<uint16_t, SetStream *> current;
  // Direct-mapped by the identifier's low byte: a hit costs one load and
  // one compare where the hash map costs a division and a chase.
  struct Recent {
    uint16_t identifier = 0;
    SetStream *set = nullptr;
  };
  std::array<Recent, 256> recent_sets{};
  // Reports of the streams let go (the latest ones), and tables they left.
  std::vector<SetReport> let_go;
  uint64_t reports_dropped = 0;
  std::vector<Piece> ready;
  std::vector<Collision> collision_list;
  uint64_t collisions_seen = 0;
  // Data packets of identifiers not (yet) announced, by identifier, for the
  // warning once the identifier comes; at most early_listed identifiers.
  struct Early {
    uint64_t packets = 0;
    bool from_start = false;  // sequence number 0 among them: sent since the device started
  };
  static constexpr size_t early_listed = 256;
  std::unordered_map<uint16_t, Early> early_data;
  ArrayData source_values;  // a dictionary column, as long as the longest table so far

  // Events since the last flush.
  std::vector<uint16_t> event_ids, event_sequences;
  std::vector<uint32_t> event_timestamps;
  std::vector<int32_t> payload_offsets{0};
  std::string payloads;
  std::vector<int64_t> event_captures;
};
