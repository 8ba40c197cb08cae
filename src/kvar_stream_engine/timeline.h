// Device time and sequence numbers of one set's rows, unwrapped row by row,
// and the loss report built from them, in constant time and memory per row.
//
// A device's 32-bit clock and 16-bit sequence counter wrap, packets get lost,
// duplicated or reordered on the way, and a device that restarts begins both
// counters anew. Every row is compared with the row before it, using the
// signed difference of the raw values (so a late packet from before a wrap is
// placed before it, not 2**32 ticks later):
// - the sequence number steps forward and the clock does not go back: normal;
// - the same sequence number and the same time: a duplicate;
// - the sequence number steps back and the clock does not go forward: a late
//   packet (reordered, or a duplicate if its number was seen) or a restart.
//   A restart begins the device clock anew, a late packet does not: placed
//   on the capture clock, a late packet was held up on its way for as long as
//   networks hold packets, a restarted device's packet for as long as the
//   device had run before. So where capture times are known, the step is a
//   restart when the packet would have been held up for longer than the
//   maximum delay, reading device time in the map's tick or, without one, in
//   the tick that the capture shows (capture time over device time, once a
//   second of capture is seen). Only where neither tells is a step back of
//   more than `window` numbers taken for a restart;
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
  // tick_ns: nanoseconds per tick, or 0 when the tick is unknown (it is then
  // learnt from the capture times, where there are any).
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
      last_capture = capture_ns;
      if (tick_ns == 0 && capture_ns != 0) {
        learn_tick(last.device_time, capture_ns);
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
  // Whether a step back of both counters is a late packet rather than a restart.
  bool late(int64_t step_sequence, int64_t step_time, int64_t capture_ns) const;
  // Notes a row of the current run for the tick the capture shows.
  void learn_tick(int64_t device_time, int64_t capture_ns) {
    if (tick_since_ns == 0) {
      tick_since_ns = capture_ns;
      tick_since_time = device_time;
    } else if (device_time > tick_since_time && capture_ns - tick_since_ns >= learn_ns) {
      learnt_tick_ns = static_cast<double>(capture_ns - tick_since_ns) /
                       static_cast<double>(device_time - tick_since_time);
    }
  }

  // Capture time over which the tick is learnt before it is trusted: long
  // enough that the jitter of arrival times is a small part of it.
  static constexpr int64_t learn_ns = 1'000'000'000;

  int64_t window;
  double tick_ns;
  int64_t max_delay_ns;
  bool started = false;
  uint32_t last_timestamp = 0;
  uint16_t last_sequence = 0;
  int64_t last_capture = 0;
  Unwrapped last{0, 0, 0};
  // The first row of the current run with a capture time, and the tick
  // learnt so far (0: none yet), which a restart keeps.
  int64_t tick_since_ns = 0, tick_since_time = 0;
  double learnt_tick_ns = 0;
  LossReport counts;  // received, duplicates, reordered, resets
  uint64_t clock_wraps = 0, sequence_wraps = 0;
  LossReport closed;  // expected, lost and gaps of the runs before this one
  SequenceRun run{false};
};
