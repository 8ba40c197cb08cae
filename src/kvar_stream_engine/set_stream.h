// One layout of one set, as one source sends it: its rows staged and
// collected in columns, unwrapped as they arrive, and flushed into finished
// tables with the time base and the values' names and units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "column.h"
#include "config.h"
#include "layout.h"
#include "row_stager.h"
#include "table.h"
#include "timeline.h"
#include "value_limits.h"
#include "wire.h"

// What a set's summary reports.
struct SetReport {
  std::string key;
  uint16_t identifier;
  std::shared_ptr<const SetLayout> layout;
  uint64_t rows;
  std::optional<int64_t> first_device_time, last_device_time;
  // Sum over the epochs of each epoch's span of device time, in ticks.
  int64_t device_ticks;
  std::optional<int64_t> first_capture_ns, last_capture_ns;
  LossReport losses;
  // Per value column with limits in the map: its name and the values outside.
  std::vector<std::pair<std::string, uint64_t>> out_of_range;
};

class SetStream {
 public:
  SetStream(const EngineConfig &config, std::shared_ptr<const SetLayout> layout);
  SetStream(const SetStream &) = delete;
  SetStream &operator=(const SetStream &) = delete;

  const SetLayout &layout() const { return *shape; }
  const std::shared_ptr<const SetLayout> &shared_layout() const { return shape; }
  // Size of the data packets this layout takes.
  size_t packet_size() const { return wire::header_size + shape->payload_size; }

  // One data packet of exactly packet_size() bytes.
  void add(const uint8_t *packet, int64_t capture_ns) {
    const Unwrapped row = timeline.add(wire::timestamp(packet), wire::sequence(packet), capture_ns);
    uint8_t *staged = rows.next_row();
    RowStager::copy(staged, packet + wire::timestamp_at, received_size);
    if constexpr (wire::host_big) {
      for (const auto &[offset, width] : wire_numbers) {
        wire::to_host(staged + offset, width);
      }
    }
    // Field by field: a struct built on the stack and copied whole would
    // be read back across its stores, which stalls.
    uint8_t *computed = staged + received_size;
    std::memcpy(computed + offsetof(Computed, device_time), &row.device_time,
                sizeof row.device_time);
    std::memcpy(computed + offsetof(Computed, sequence), &row.sequence, sizeof row.sequence);
    std::memcpy(computed + offsetof(Computed, capture_ns), &capture_ns, sizeof capture_ns);
    std::memcpy(computed + offsetof(Computed, epoch), &row.epoch, sizeof row.epoch);
    note(row, capture_ns);
    if (!limit_counts.empty()) {
      limit_counts.count(packet + wire::header_size);
    }
  }

  // Rows since the last flush, and the bytes they hold.
  size_t pending_rows() const { return timestamp_column.rows() + rows.staged_rows(); }
  size_t pending_bytes() const { return pending_rows() * rows.row_size(); }
  // A table has been handed out (an empty one for a set without rows yet).
  bool flushed_once() const { return handed_out; }
  // The rows since the last flush as a finished table, or null when there
  // are none and an (empty) table went out before.
  // source: the __source column, at least as long as the rows pending.
  std::shared_ptr<const Table> flush(const ArrayData &source);

  SetReport report() const;

 private:
  // Staged after the packet's bytes, in this order.
  struct Computed {
    int64_t device_time;
    int64_t sequence;
    int64_t capture_ns;
    uint32_t epoch;
  };
  static constexpr size_t computed_size = 3 * sizeof(int64_t) + sizeof(uint32_t);

  void note(const Unwrapped &row, int64_t capture_ns) {
    const bool first = !first_device_time;
    if (first) {
      first_device_time = row.device_time;
    }
    last_device_time = row.device_time;
    if (row.epoch != span_epoch || first) {
      device_ticks += span_high - span_low;
      span_epoch = row.epoch;
      span_low = span_high = row.device_time;
    } else if (row.device_time < span_low) {
      span_low = row.device_time;
    } else if (row.device_time > span_high) {
      span_high = row.device_time;
    }
    if (capture_ns != 0) {
      if (!first_capture_ns) {
        first_capture_ns = capture_ns;
      }
      last_capture_ns = capture_ns;
    }
  }
  ArrayData wall_time(const ArrayData &device_time, const ArrayData &epoch,
                      const ArrayData &capture);

  const EngineConfig &config;
  std::shared_ptr<const SetLayout> shape;
  size_t received_size;  // timestamp, sequence number and payload
  // The little-endian numbers of a staged row, as (offset, width): turned
  // into the host's order on a big-endian host, before they reach a column.
  std::vector<std::pair<size_t, size_t>> wire_numbers;
  Column timestamp_column;
  Column sequence_column;
  std::vector<std::unique_ptr<Column>> value_columns;
  Column device_time_column;
  Column unwrapped_sequence_column;
  Column capture_column;
  Column epoch_column;
  RowStager rows;
  Timeline timeline;
  LimitCounts limit_counts;
  bool handed_out = false;

  std::optional<int64_t> first_device_time, last_device_time;
  uint32_t span_epoch = 0;
  int64_t span_low = 0, span_high = 0, device_ticks = 0;
  std::optional<int64_t> first_capture_ns, last_capture_ns;
  // Wall time is device time anchored to the capture clock, per epoch, at
  // the smallest capture-minus-device offset of the first table that has
  // capture times for it. Epochs only grow, so the latest one is all there
  // is to keep.
  std::optional<uint32_t> anchor_epoch;
  std::optional<int64_t> anchor_ns;
};
