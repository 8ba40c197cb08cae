// Capture times of pcapng interfaces, in nanoseconds since the Unix epoch.
#pragma once

#include <cstdint>

// Turns an interface's raw time stamps into nanoseconds: units of 10^-n or
// 2^-n seconds (the if_tsresol option) plus an offset in seconds
// (if_tsoffset). Times that do not fit int64 become 0, "unknown".
class CaptureClock {
 public:
  // Microseconds, the default of an interface without if_tsresol.
  CaptureClock() : CaptureClock(6, 0) {}
  // if_tsresol: the high bit chooses powers of two, the rest is n.
  CaptureClock(uint8_t if_tsresol, int64_t offset_seconds);

  int64_t to_ns(uint64_t raw) const {
    uint64_t ns;
    int64_t result;
    if (simple_ && !__builtin_mul_overflow(raw, multiplier_, &ns) && ns <= uint64_t(INT64_MAX) &&
        !__builtin_add_overflow(int64_t(ns), offset_ns_, &result)) {
      return result;
    }
    return exact_ns(raw);
  }

 private:
  int64_t exact_ns(uint64_t raw) const;

  bool binary_;
  unsigned exponent_;
  int64_t offset_seconds_;
  // Decimal resolutions of a nanosecond or coarser, with an offset that fits
  // in nanoseconds, take one multiplication and one addition.
  bool simple_ = false;
  uint64_t multiplier_ = 0;
  int64_t offset_ns_ = 0;
};
