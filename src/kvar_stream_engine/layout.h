// The layout of a set as a device announced it: its items, each resolved
// against the map (or decoded raw), and the value columns that follow. One
// layout is shared by every source that announces it, so that it has one
// output name and one schema.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "config.h"

struct LayoutItem {
  uint32_t index;
  uint16_t size;
  const ParameterSpec *parameter;  // null: not in the map, or of another size; decoded raw
};

// One value column of a layout.
struct ValueColumn {
  std::string name;
  std::string type;          // value type key, or empty for fixed-size bytes
  size_t width;              // bytes of one value
  size_t offset;             // in the data packet's payload
  const Metadata *metadata;  // the map's, or null
  bool raw;
  bool physical;
  double scale;
  double add;
  const ValueLimits *limits;  // the map's, or null
};

struct SetLayout {
  uint16_t identifier;
  std::vector<LayoutItem> items;
  // The items as the identifier packet carries them, for telling repeats.
  std::string item_bytes;
  std::string key;  // the output's name
  size_t payload_size = 0;
  std::vector<ValueColumn> columns;

  std::vector<uint32_t> unmapped() const;
  // "[10:2, 11:4]"
  std::string text() const;
};

// Parses an identifier packet into its items: nothing when the packet is not
// a valid one (the device library's parser decides), or when a value has
// size 0.
bool parse_identifier(const uint8_t *data, size_t size, std::vector<LayoutItem> &items);

// Resolves the items against the map and lays out their columns.
std::shared_ptr<SetLayout> make_layout(const EngineConfig &config, uint16_t identifier,
                                       std::vector<LayoutItem> items, std::string item_bytes,
                                       std::string key);

// The map's name for a set of these parameters, or set_XXXX after its identifier.
std::string default_key(const EngineConfig &config, const SetLayout &layout);
