/*
 * Converts an interface's raw time stamps to nanoseconds. The constructor works out whether one
 * 64-bit multiplication and addition can do; exact_ns computes in 128 bits when they cannot, or
 * when they overflow.
 */
#include "capture_clock.h"

namespace {

__extension__ typedef __int128 int128;
__extension__ typedef unsigned __int128 uint128;

constexpr int64_t ns_per_second = 1000000000;

uint128 power_of_ten(unsigned exponent) {
  uint128 value = 1;
  while (exponent-- > 0) {
    value *= 10;
  }
  return value;
}

}  // namespace

CaptureClock::CaptureClock(uint8_t if_tsresol, int64_t offset_seconds)
    : binary_((if_tsresol & 0x80) != 0),
      exponent_(if_tsresol & 0x7Fu),
      offset_seconds_(offset_seconds) {
  if (!binary_ && exponent_ <= 9 && offset_seconds >= -INT64_MAX / ns_per_second &&
      offset_seconds <= INT64_MAX / ns_per_second) {
    simple_ = true;
    // At if_tsresol 6 this is 10^3, so a raw value of 5 becomes 5000 ns.
    multiplier_ = uint64_t(power_of_ten(9 - exponent_));
    offset_ns_ = offset_seconds * ns_per_second;
  }
}

int64_t CaptureClock::exact_ns(uint64_t raw) const {
  // raw * 10^9 < 2^94: exact in 128 bits, as is the offset (< 2^93 ns).
  uint128 scaled = uint128(raw) * uint128(ns_per_second);
  uint128 ns;
  if (binary_) {
    ns = exponent_ >= 94 ? 0 : scaled >> exponent_;
  } else if (exponent_ <= 9) {
    ns = uint128(raw) * power_of_ten(9 - exponent_);
  } else {
    // 10^29 exceeds every scaled value.
    ns = exponent_ >= 29 ? 0 : scaled / power_of_ten(exponent_);
  }
  // Both terms stay below 2^94, so the sum cannot overflow 128 bits; the range check comes after
  // the offset, since a negative one can bring a large time back into range.
  int128 total = int128(ns) + int128(offset_seconds_) * ns_per_second;
  if (total > INT64_MAX || total < INT64_MIN) {
    return 0;
  }
  return int64_t(total);
}
