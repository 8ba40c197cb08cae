#include "timeline.h"

bool SequenceRun::seen(int64_t sequence) const {
  if (sequence > highest || sequence < low || highest - sequence >= span) {
    return false;
  }
  const auto slot = static_cast<uint64_t>(sequence) % span;
  return ((*bits)[slot / 64] >> (slot % 64)) & 1;
}

void SequenceRun::advance(int64_t to) {
  // A jump of a whole span or more forgets everything.
  if (to - highest >= span) {
    bits->fill(0);
    return;
  }
  for (int64_t number = highest + 1; number <= to; ++number) {
    const auto slot = static_cast<uint64_t>(number) % span;
    (*bits)[slot / 64] &= ~(uint64_t{1} << (slot % 64));
  }
}

void SequenceRun::add_other(int64_t sequence, LossReport &report) {
  ++report.received;
  if (!started) {
    started = true;
    bits = std::make_unique<std::array<uint64_t, span / 64>>();
    bits->fill(0);
    low = from_zero ? 0 : sequence;
    highest = sequence;
    distinct = 1;
    // A restarted device counts from 0: what it sent before this is missing.
    gap_count = sequence > low ? 1 : 0;
    mark(sequence);
    return;
  }
  if (sequence > highest) {
    if (sequence > highest + 1) {
      ++gap_count;
    }
    advance(sequence);
    highest = sequence;
    ++distinct;
    mark(sequence);
    return;
  }
  if (seen(sequence)) {
    ++report.duplicates;
    return;
  }
  ++report.reordered;
  ++distinct;
  if (sequence < low) {
    // Before the first number of a run that did not start at a reset: the
    // run reaches further back.
    if (sequence < low - 1) {
      ++gap_count;
    }
    low = sequence;
  } else if (highest - sequence < span) {
    // It fills a hole: closes it, shrinks it, or splits it in two.
    const bool before = sequence == low || (highest - (sequence - 1) < span && seen(sequence - 1));
    const bool after = seen(sequence + 1);
    if (before && after) {
      --gap_count;
    } else if (!before && !after) {
      ++gap_count;
    }
  }
  if (highest - sequence < span) {
    mark(sequence);
  }
}

uint64_t SequenceRun::expected() const {
  return started ? static_cast<uint64_t>(highest - low + 1) : 0;
}

uint64_t SequenceRun::lost() const {
  const uint64_t all = expected();
  return all > distinct ? all - distinct : 0;
}

bool Timeline::late(int64_t step_sequence, int64_t step_time, int64_t capture_ns) const {
  const double ns_per_tick = tick_ns != 0 ? tick_ns : learnt_tick_ns;
  if (capture_ns != 0 && last_capture != 0 && ns_per_tick != 0) {
    const double held_up = static_cast<double>(capture_ns - last_capture) -
                           static_cast<double>(step_time) * ns_per_tick;
    return held_up <= static_cast<double>(max_delay_ns);
  }
  return step_sequence >= -window;
}

Unwrapped Timeline::add_other(uint32_t timestamp, uint16_t sequence, int64_t capture_ns) {
  Unwrapped row;
  // Whether the row begins a run or moves it forward, rather than arriving late.
  bool ahead = true;
  if (!started) {
    started = true;
    row = {timestamp, sequence, 0};
  } else {
    const int64_t step_time = static_cast<int32_t>(timestamp - last_timestamp);
    const int64_t step_sequence =
        static_cast<int16_t>(static_cast<uint16_t>(sequence - last_sequence));
    bool reset;
    if (step_sequence > 0) {
      reset = step_time < 0;
    } else if (step_sequence == 0) {
      reset = step_time != 0;
    } else {
      reset = step_time > 0 || !late(step_sequence, step_time, capture_ns);
    }
    if (reset) {
      row = {timestamp, sequence, last.epoch + 1};
      ++counts.resets;
      closed.expected += run.expected();
      closed.lost += run.lost();
      closed.gaps += run.gaps();
      run = SequenceRun(true);
      // The restarted clock is measured against the capture anew.
      tick_since_ns = 0;
    } else {
      row = {last.device_time + step_time, last.sequence + step_sequence, last.epoch};
      ahead = false;  // late, or the last row again
      clock_wraps += step_time > 0 && timestamp < last_timestamp;
      sequence_wraps += step_sequence > 0 && sequence < last_sequence;
    }
  }
  last_capture = capture_ns;
  if (tick_ns == 0 && capture_ns != 0 && ahead) {
    learn_tick(row.device_time, capture_ns);
  }
  last_timestamp = timestamp;
  last_sequence = sequence;
  last = row;
  run.add(row.sequence, counts);
  return row;
}

LossReport Timeline::report() const {
  LossReport report = counts;
  report.clock_wraps = clock_wraps;
  report.sequence_wraps = sequence_wraps;
  report.expected = closed.expected + run.expected();
  report.lost = closed.lost + run.lost();
  report.gaps = closed.gaps + run.gaps();
  return report;
}
