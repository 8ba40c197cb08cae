// A finished column as plain memory, in the layout of the Arrow columnar
// format: the buffers, who keeps them alive, and the type as an Arrow C data
// interface format string. The module wraps it as Arrow C++ arrays, the
// engine exports it over the C data interface; neither copies the values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "memory_pool.h"

// Bytes that something keeps alive (a block, a vector of a table's own).
struct BufferView {
  std::shared_ptr<const void> owner;
  const uint8_t *data = nullptr;
  size_t size = 0;
};

struct ArrayData {
  std::string format;  // of the C data interface: "i" int32, "u" utf8, "tsn:UTC", ...
  int64_t length = 0;
  int64_t null_count = 0;
  // As the format lays them out: validity (may be empty: no nulls), then
  // values or offsets, then data. A null-type array has none.
  std::vector<BufferView> buffers;
  // The values of a dictionary-encoded array, whose format is its indices'.
  std::shared_ptr<const ArrayData> dictionary;
};

// A new block of `bytes` bytes, with a view of all of them.
inline BufferView new_buffer(size_t bytes, uint8_t *&writable) {
  auto block = std::make_shared<Block>(bytes);
  writable = block->data();
  return {block, block->data(), bytes};
}
