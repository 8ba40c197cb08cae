// Device time and sequence numbers of one set's rows, unwrapped row by row,
// and the loss report built from them, in constant time and memory per row.
//
// A device's 32-bit clock and 16-bit sequence counter wrap, packets get lost,
// duplicated or reordered on the way, and a device that restarts begins both
// counters anew. Every row is compared with the row before it, using the
// signed difference of the raw values (so a late packet from before a wrap is
// placed before it, not 2**32 ticks later):
// - the sequence number steps forward and the clock does not go back: normal;
// - the sequence number steps back by at most `window` and the clock does not
//   go forward: a late packet (reordered, or a duplicate if its number was
//   seen), unless capture times and the tick show that it would have been
//   held up for longer than the maximum delay: only the capture clock tells a
//   restarted device's first packets from very late ones;
// - the same sequence number and the same time: a duplicate;
// - anything else: the device was reset. Device time and sequence number
//   restart from the raw values, and the epoch counts up.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

// Counts over one set's data packets.
struct LossReport {
  // Packets the device sent, judged from the sequence numbers: per run
  // between resets, from its lowest number (0 after a reset, since a
  // restarted device counts from 0) to its highest.
  uint64_t expected = 0;
  uint64_t received = 0;  // duplicates included
  uint64_t lost = 0;
  uint64_t gaps = 0;  // runs of consecutive lost packets
  uint64_t duplicates = 0;
  uint64_t reordered = 0;  // arrived after a packet with a higher number
  uint64_t resets = 0;
  uint64_t clock_wraps = 0;
  uint64_t sequence_wraps = 0;
};

// Which sequence numbers of the current run arrived: exact within the last
// `span` numbers below the highest, which is as far back as a late packet
// can be told from a duplicate. Older late packets count as new arrivals.
class SequenceRun {
 public:
  static constexpr int64_t span = 4096;

  explicit SequenceRun(bool from_zero) : from_zero(from_zero) {}
  // Counts one number into the report's received, duplicates and reordered.
  void add(int64_t sequence, LossReport &report) {
    if (started && sequence == highest + 1) {
      // The usual case: the next number. Its slot held a number a whole
      // span back, which setting its bit forgets.
      ++report.received;
      highest = sequence;
      ++distinct;
      mark(sequence);
      return;
    }
    add_other(sequence, report);
  }
  // What the run adds to expected, lost and gaps.
  uint64_t expected() const;
  uint64_t lost() const;
  uint64_t gaps() const { return gap_count; }

 private:
  void add_other(int64_t sequence, LossReport &report);
  bool seen(int64_t sequence) const;
  void mark(int64_t sequence) {
    const auto slot = static_cast<uint64_t>(sequence) % span;
    (*bits)[slot / 64] |= uint64_t{1} << (slot % 64);
  }
  // Forgets the numbers that the slots of (highest, to] held.
  void advance(int64_t to);

  bool from_zero;
  bool started = false;
  int64_t low = 0;
  int64_t highest = 0;
  uint64_t distinct = 0;
  uint64_t gap_count = 0;
  std::unique_ptr<std::array<uint64_t, span / 64>> bits;
};

// What one row became.
struct Unwrapped {
  int64_t device_time;
  int64_t sequence;
  uint32_t epoch;
};

class Timeline {
 public:
  // tick_ns: nanoseconds per tick, or 0 when the tick is unknown (resets are
  // then told by the counters alone).
  Timeline(int64_t window, double tick_ns, int64_t max_delay_ns)
      : window(window), tick_ns(tick_ns), max_delay_ns(max_delay_ns) {}

  // The next row in arrival order; capture_ns 0 where unknown.
  Unwrapped add(uint32_t timestamp, uint16_t sequence, int64_t capture_ns) {
    const auto step_time = static_cast<int32_t>(timestamp - last_timestamp);
    const auto step_sequence =
        static_cast<int16_t>(static_cast<uint16_t>(sequence - last_sequence));
    if (started && step_sequence > 0 && step_time >= 0) {
      // Both counters forward: no reset, nothing late.
      clock_wraps += timestamp < last_timestamp;
      sequence_wraps += sequence < last_sequence;
      last = {last.device_time + step_time, last.sequence + step_sequence, last.epoch};
      last_timestamp = timestamp;
      last_sequence = sequence;
      if (tick_ns != 0) {
        last_capture = capture_ns;
      }
      run.add(last.sequence, counts);
      return last;
    }
    return add_other(timestamp, sequence, capture_ns);
  }
  // The counts so far, the current run included.
  LossReport report() const;

 private:
  Unwrapped add_other(uint32_t timestamp, uint16_t sequence, int64_t capture_ns);

  int64_t window;
  double tick_ns;
  int64_t max_delay_ns;
  bool started = false;
  uint32_t last_timestamp = 0;
  uint16_t last_sequence = 0;
  int64_t last_capture = 0;
  Unwrapped last{0, 0, 0};
  LossReport counts;  // received, duplicates, reordered, resets
  uint64_t clock_wraps = 0, sequence_wraps = 0;
  LossReport closed;  // expected, lost and gaps of the runs before this one
  SequenceRun run{false};
};
