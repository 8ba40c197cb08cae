#include "column.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/memory_pool.h>
#include <arrow/type.h>

#include "memory_pool.h"

namespace {

// Below this many bytes a column lives in Arrow's default pool, which reuses
// warm memory and needs no system call; above it, copying on growth would
// cost more than a mapping.
constexpr size_t mapped_threshold = 64 * 1024;
// Bytes of mapped storage made resident ahead of the values written.
constexpr size_t populate_ahead = 64 * 1024;

void check(const arrow::Status &status) {
  if (!status.ok()) {
    throw std::runtime_error("Arrow Error: " + status.ToString());
  }
}

Column::Flushed empty_array(const std::shared_ptr<arrow::DataType> &type) {
  auto made = arrow::MakeEmptyArray(type);
  check(made.status());
  return {std::move(made).ValueUnsafe(), nullptr, nullptr};
}

// One byte per value, read as a Latin-1 code point so that every byte becomes
// a valid one-character UTF-8 string and none is lost.
std::shared_ptr<arrow::Array> latin1_strings(const uint8_t *bytes, size_t count) {
  int64_t utf8_size = static_cast<int64_t>(count);
  for (size_t i = 0; i < count; ++i) {
    utf8_size += bytes[i] >> 7;
  }
  arrow::StringBuilder builder;
  check(builder.Reserve(static_cast<int64_t>(count)));
  check(builder.ReserveData(utf8_size));
  for (size_t i = 0; i < count; ++i) {
    const uint8_t byte = bytes[i];
    if (byte < 0x80) {
      const char ascii = static_cast<char>(byte);
      builder.UnsafeAppend(&ascii, 1);
    } else {
      const char two_bytes[2] = {static_cast<char>(0xC0 | (byte >> 6)),
                                 static_cast<char>(0x80 | (byte & 0x3F))};
      builder.UnsafeAppend(two_bytes, 2);
    }
  }
  std::shared_ptr<arrow::Array> array;
  check(builder.Finish(&array));
  return array;
}

// One byte per value: 0 is false, anything else true.
std::shared_ptr<arrow::Array> booleans(const uint8_t *bytes, size_t count) {
  arrow::BooleanBuilder builder;
  check(builder.AppendValues(bytes, static_cast<int64_t>(count)));
  std::shared_ptr<arrow::Array> array;
  check(builder.Finish(&array));
  return array;
}

}  // namespace

Column::Column(std::string name, std::shared_ptr<PrimitiveTypeDescriptor> type_descriptor,
               bool null_column)
    : name(std::move(name)),
      type(type_descriptor->get_arrow_type()),
      type_name(type_descriptor->get_name()),
      value_width(type_descriptor->get_size()) {
  switch (type->id()) {
    case arrow::Type::UINT8:
    case arrow::Type::INT8:
    case arrow::Type::UINT16:
    case arrow::Type::INT16:
    case arrow::Type::UINT32:
    case arrow::Type::INT32:
    case arrow::Type::UINT64:
    case arrow::Type::INT64:
    case arrow::Type::FLOAT:
    case arrow::Type::DOUBLE:
      // The values become the array's buffer as they are, so they must be
      // exactly as wide as the Arrow type's.
      kind =
          static_cast<int>(value_width) == type->byte_width() ? Kind::numeric : Kind::unsupported;
      break;
    case arrow::Type::BOOL:
      kind = Kind::boolean;
      break;
    case arrow::Type::STRING:
      kind = Kind::latin1;
      break;
    case arrow::Type::NA:
      kind = null_column ? Kind::row_count : Kind::unsupported;
      break;
    default:
      kind = Kind::unsupported;
  }
}

Column::Column(std::string name, std::shared_ptr<arrow::DataType> fixed_width_type)
    : name(std::move(name)),
      type(std::move(fixed_width_type)),
      type_name(type->ToString()),
      value_width(type->id() == arrow::Type::BOOL || type->byte_width() <= 0
                      ? 0
                      : static_cast<size_t>(type->byte_width())),
      kind(value_width == 0 ? Kind::unsupported : Kind::numeric) {}

std::shared_ptr<arrow::ResizableBuffer> Column::storage_for(size_t bytes) const {
  auto made = arrow::AllocateResizableBuffer(
      static_cast<int64_t>(bytes),
      bytes < mapped_threshold ? arrow::default_memory_pool() : mapped_memory_pool());
  check(made.status());
  return std::move(made).ValueUnsafe();
}

void Column::use(std::shared_ptr<arrow::ResizableBuffer> buffer) noexcept {
  storage = std::move(buffer);
  data = storage ? storage->mutable_data() : nullptr;
  capacity = storage ? static_cast<size_t>(storage->capacity()) : 0;
  // The default pool's memory is left to its allocator.
  populated = capacity < mapped_threshold ? capacity : 0;
}

void Column::populate(size_t end) {
  // A fresh page costs microseconds, part of it in the fault that brings it
  // in: asking for a run of pages at once, a little ahead of the writes,
  // saves those faults and holds little memory that is never written.
  const size_t page = page_size();
  const size_t until = std::min(capacity, (end + populate_ahead + page - 1) / page * page);
  if (!populate_pages(data + populated, until - populated)) {
    populated = capacity;
    return;
  }
  populated = until;
}

void Column::grow(size_t rows) {
  const size_t limit = static_cast<size_t>(INT64_MAX) / value_width;
  if (rows > limit || row_count > limit - rows) {
    throw std::bad_alloc();
  }
  const size_t used = row_count * value_width;
  // Pages in place stay in place: a mapping moves with its pages, and a copy
  // writes the used part.
  const size_t resident = std::max(populated, used) / page_size() * page_size();
  // Doubling from the first rows: a set fed a single packet costs little.
  const size_t wanted = std::max(used + rows * value_width, 2 * capacity);
  if (storage != nullptr && (capacity >= mapped_threshold || wanted < mapped_threshold)) {
    // Within one pool: a mapping grows in place or moves its pages; a small
    // buffer of the default pool is cheap to copy.
    check(storage->Reserve(static_cast<int64_t>(wanted)));
    use(std::move(storage));
  } else {
    auto grown = storage_for(wanted);
    if (used != 0) {
      std::memcpy(grown->mutable_data(), data, used);
    }
    use(std::move(grown));
  }
  populated = std::max(populated, std::min(resident, capacity));
}

Column::Flushed Column::build() const {
  auto field = arrow::field(name, type, true);
  const size_t bytes = row_count * value_width;
  switch (kind) {
    case Kind::numeric: {
      if (row_count == 0) {
        auto flushed = empty_array(type);
        flushed.field = std::move(field);
        return flushed;
      }
      // The array takes the storage itself; the column continues in the
      // spare if no array holds it any more, else in new storage sized for
      // a flush like this one.
      auto values = arrow::SliceBuffer(storage, 0, static_cast<int64_t>(bytes));
      auto array = arrow::MakeArray(arrow::ArrayData::Make(type, static_cast<int64_t>(row_count),
                                                           {nullptr, std::move(values)}, 0));
      std::shared_ptr<arrow::ResizableBuffer> next;
      // The arrays of earlier tables hold the spare through their slices'
      // parents. A count of one means they are all gone; the fence orders
      // our writes after whatever their last holder, on any thread, did
      // before it let go (shared_ptr's decrement is a release).
      if (spare != nullptr && spare.use_count() == 1) {
        std::atomic_thread_fence(std::memory_order_acquire);
        next = spare;
      } else {
        next = storage_for(bytes);
      }
      return {std::move(array), std::move(field), std::move(next)};
    }
    case Kind::boolean:
      return {booleans(data, row_count), std::move(field), nullptr};
    case Kind::latin1:
      return {latin1_strings(data, row_count), std::move(field), nullptr};
    case Kind::row_count:
      return {std::make_shared<arrow::NullArray>(static_cast<int64_t>(row_count)), std::move(field),
              nullptr};
    case Kind::unsupported:
      break;
  }
  throw std::runtime_error(
      "Arrow Error: " +
      arrow::Status::NotImplemented("Type not handled in add_data: " + type_name).ToString());
}

void Column::restart(Flushed &flushed) noexcept {
  if (flushed.next != nullptr) {
    std::shared_ptr<arrow::ResizableBuffer> taken = std::move(storage);
    use(std::move(flushed.next));
    spare = std::move(taken);
  }
  row_count = 0;
}
