// What the engine is told once, by the package: the parameters a device may
// send with the columns each becomes, the named sets, the clock tick, naming
// and the bounds that keep a hostile peer from growing memory. Python builds
// these records field by field (bindings/config.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "value_limits.h"

using Metadata = std::vector<std::pair<std::string, std::string>>;

// One output column of a mapped parameter.
struct ColumnSpec {
  std::string name;
  std::string type;   // value type key: i8 ... f64, bool, char
  size_t offset = 0;  // of the value inside the parameter's bytes
  Metadata metadata;
  // Physical values: value * scale + offset as float64.
  bool physical = false;
  double scale = 1.0;
  double add = 0.0;
  // The map's limits, where it gives some: values outside them are counted.
  std::optional<ValueLimits> limits;
};

struct ParameterSpec {
  uint32_t id = 0;
  std::string name;
  size_t size = 0;  // bytes of one value
  std::vector<ColumnSpec> columns;
};

// The device clock's tick, as the time columns need it.
struct TickSpec {
  std::string text;  // as the map writes it, "1 ms"
  // __time: a duration in `unit` (s, ms, us, ns); ticks times factor, whole
  // or (for ticks that are no whole number of nanoseconds) rounded.
  std::string unit;
  bool whole_factor = true;
  int64_t factor = 1;
  double float_factor = 1.0;
  // Nanoseconds per tick, likewise.
  bool whole_ns = true;
  int64_t ns = 1;
  double float_ns = 1.0;
};

// Most of what a peer can make the engine keep; beyond these it counts and
// drops instead.
struct Limits {
  size_t sources = 4096;
  // Rows and events a source decodes before it keeps its slot for good;
  // until then a new sender may take the slot (see Engine::evict).
  uint64_t proven_rows = 16;
  // Value columns over every layout kept, of every source.
  size_t columns = 1 << 20;
  // Layouts kept per source beyond the ones in use, and collisions listed.
  size_t idle_layouts = 64;
  size_t listed_collisions = 100;
  size_t warnings = 1000;
  // Distinct layouts over every source: each has an output of its own.
  size_t layouts = 16384;
  // Payload bytes of events a source holds before it hands them out as a
  // table: the payload column's offsets are 32-bit, so no more than those.
  size_t event_bytes = INT32_MAX;
};

struct EngineConfig {
  std::unordered_map<uint32_t, ParameterSpec> parameters;
  // Named sets by their parameter ids, in order.
  std::map<std::vector<uint32_t>, std::string> set_names;
  std::unordered_map<uint16_t, std::string> event_names;
  std::string events_output;     // the output name of the events table
  std::optional<TickSpec> tick;  // none: the map gives none
  bool native_names = false;
  // How long a packet may be held up on its way before a step back is taken
  // for a device restart, and, where no capture time tells, how many
  // sequence numbers a late packet may step back (see timeline.h).
  int64_t window = 64;
  int64_t max_delay_ns = 2'000'000'000;
  // One stream for every sender, as for a device that sends from several ports.
  bool merge_sources = false;
  Limits limits;
};

// std::invalid_argument when a column does not fit its parameter or has a
// type the engine does not know: the checks on what the package sends.
void validate(const EngineConfig &config);
