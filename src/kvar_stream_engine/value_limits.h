// The map's limits of a value column, as the range of raw values within them
// (the package computes it from the map's min, max, scale and offset), and
// the count of values a device sent outside them: taken from the bytes of
// each data packet as it arrives, so that no value is changed and no column
// is read again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wire.h"

struct ValueLimits {
  enum class Kind : uint8_t { i8, u8, i16, u16, i32, u32, i64, u64, f32, f64 };

  Kind kind = Kind::u8;
  // The bounds, both included, in the field of the kind's sort.
  int64_t signed_low = 0, signed_high = 0;
  uint64_t unsigned_low = 0, unsigned_high = 0;
  double real_low = 0, real_high = 0;

  // The kind of a value type key; nothing for bool, char and raw bytes.
  static std::optional<Kind> kind_of(const std::string &type) {
    static const std::pair<const char *, Kind> kinds[] = {
        {"i8", Kind::i8},   {"u8", Kind::u8},   {"i16", Kind::i16}, {"u16", Kind::u16},
        {"i32", Kind::i32}, {"u32", Kind::u32}, {"i64", Kind::i64}, {"u64", Kind::u64},
        {"f32", Kind::f32}, {"f64", Kind::f64}};
    for (const auto &[key, kind] : kinds) {
      if (type == key) {
        return kind;
      }
    }
    return std::nullopt;
  }

  bool is_signed() const {
    return kind == Kind::i8 || kind == Kind::i16 || kind == Kind::i32 || kind == Kind::i64;
  }
  bool is_real() const { return kind == Kind::f32 || kind == Kind::f64; }

  // Whether the little-endian value at bytes lies outside; a NaN does.
  bool outside(const uint8_t *bytes) const {
    switch (kind) {
      case Kind::i8:
        return outside_signed<int8_t>(bytes);
      case Kind::u8:
        return outside_unsigned<uint8_t>(bytes);
      case Kind::i16:
        return outside_signed<int16_t>(bytes);
      case Kind::u16:
        return outside_unsigned<uint16_t>(bytes);
      case Kind::i32:
        return outside_signed<int32_t>(bytes);
      case Kind::u32:
        return outside_unsigned<uint32_t>(bytes);
      case Kind::i64:
        return outside_signed<int64_t>(bytes);
      case Kind::u64:
        return outside_unsigned<uint64_t>(bytes);
      case Kind::f32:
        return outside_real<float>(bytes);
      case Kind::f64:
        return outside_real<double>(bytes);
    }
    return false;
  }

 private:
  template <typename T>
  bool outside_signed(const uint8_t *bytes) const {
    const int64_t value = wire::load<T>(bytes);
    return value < signed_low || value > signed_high;
  }
  template <typename T>
  bool outside_unsigned(const uint8_t *bytes) const {
    const uint64_t value = wire::load<T>(bytes);
    return value < unsigned_low || value > unsigned_high;
  }
  template <typename T>
  bool outside_real(const uint8_t *bytes) const {
    const double value = wire::load<T>(bytes);
    return !(value >= real_low && value <= real_high);
  }
};

// The limited value columns of one layout, each with its place in the data
// packets' payload and its count so far.
class LimitCounts {
 public:
  void add(size_t column, size_t offset, const ValueLimits &limits) {
    checks.push_back({column, offset, limits, 0});
  }
  bool empty() const { return checks.empty(); }
  // One data packet's payload.
  void count(const uint8_t *payload) {
    for (Check &check : checks) {
      check.outside += check.limits.outside(payload + check.offset);
    }
  }
  // (column, values outside) in the order the columns were added.
  std::vector<std::pair<size_t, uint64_t>> counts() const {
    std::vector<std::pair<size_t, uint64_t>> all;
    all.reserve(checks.size());
    for (const Check &check : checks) {
      all.emplace_back(check.column, check.outside);
    }
    return all;
  }

 private:
  struct Check {
    size_t column;
    size_t offset;
    ValueLimits limits;
    uint64_t outside;
  };
  std::vector<Check> checks;
};
