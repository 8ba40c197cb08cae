// Small helpers over Arrow for building the engine's arrays: every status
// checked and turned into an exception at one place.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/result.h>
#include <arrow/status.h>
#include <arrow/type.h>

inline void check(const arrow::Status &status) {
  if (!status.ok()) {
    throw std::runtime_error("Arrow Error: " + status.ToString());
  }
}

template <typename T>
T take(arrow::Result<T> result) {
  check(result.status());
  return std::move(result).ValueUnsafe();
}

inline std::shared_ptr<arrow::Buffer> allocate(int64_t bytes) {
  return take(arrow::AllocateBuffer(bytes));
}

// The values of an array of a 64-bit type (integers, time stamps, durations).
inline const int64_t *int64_values(const arrow::Array &array) {
  if (array.length() == 0) {
    return nullptr;
  }
  return reinterpret_cast<const int64_t *>(array.data()->buffers[1]->data()) + array.offset();
}

inline arrow::TimeUnit::type time_unit(const std::string &unit) {
  if (unit == "s") return arrow::TimeUnit::SECOND;
  if (unit == "ms") return arrow::TimeUnit::MILLI;
  if (unit == "us") return arrow::TimeUnit::MICRO;
  return arrow::TimeUnit::NANO;
}

// A validity bitmap made only once the first value turns out null.
class NullBitmap {
 public:
  explicit NullBitmap(int64_t count) : count(count) {}

  void clear(int64_t row) {
    if (bitmap == nullptr) {
      bitmap = allocate((count + 7) / 8);
      std::memset(bitmap->mutable_data(), 0xFF, static_cast<size_t>(bitmap->size()));
    }
    bitmap->mutable_data()[row / 8] &= static_cast<uint8_t>(~(1u << (row % 8)));
    ++nulls;
  }
  std::shared_ptr<arrow::Array> array(std::shared_ptr<arrow::DataType> type, int64_t length,
                                      std::shared_ptr<arrow::Buffer> values) {
    return arrow::MakeArray(arrow::ArrayData::Make(std::move(type), length,
                                                   {std::move(bitmap), std::move(values)}, nulls));
  }

 private:
  int64_t count;
  int64_t nulls = 0;
  std::shared_ptr<arrow::Buffer> bitmap;
};

// The array with its zeros as nulls (a capture time of 0 is unknown).
inline std::shared_ptr<arrow::Array> nulls_where_zero(const std::shared_ptr<arrow::Array> &array) {
  const int64_t count = array->length();
  const int64_t *values = int64_values(*array);
  NullBitmap valid(count);
  for (int64_t row = 0; row < count; ++row) {
    if (values[row] == 0) {
      valid.clear(row);
    }
  }
  const auto &buffers = array->data()->buffers;
  auto data =
      count == 0 ? buffers[1] : arrow::SliceBuffer(buffers[1], array->offset() * 8, count * 8);
  return valid.array(array->type(), count, std::move(data));
}

// An array of `type` whose 64-bit values are convert(value) of the array's,
// null where convert says it cannot.
template <typename Convert>
std::shared_ptr<arrow::Array> map_int64(const std::shared_ptr<arrow::Array> &array,
                                        std::shared_ptr<arrow::DataType> type, Convert convert) {
  const int64_t count = array->length();
  const int64_t *in = int64_values(*array);
  auto values = allocate(count * 8);
  auto *out = reinterpret_cast<int64_t *>(values->mutable_data());
  NullBitmap valid(count);
  for (int64_t row = 0; row < count; ++row) {
    if (!convert(in[row], out[row])) {
      out[row] = 0;
      valid.clear(row);
    }
  }
  return valid.array(std::move(type), count, std::move(values));
}
