#include "row_messages.h"

#include <cstring>
#include <stdexcept>

namespace {

constexpr uint8_t wire_varint = 0, wire_fixed64 = 1, wire_length = 2, wire_fixed32 = 5;
// A varint of 64 bits takes at most 10 bytes, a tag at most 5.
constexpr size_t max_varint = 10, max_tag = 5;

uint8_t *put_varint(uint8_t *out, uint64_t value) {
  while (value >= 0x80) {
    *out++ = static_cast<uint8_t>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<uint8_t>(value);
  return out;
}

template <typename T>
uint8_t *put_le(uint8_t *out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    *out++ = static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i));
  }
  return out;
}

bool bit(const uint8_t *bits, int64_t index) { return (bits[index >> 3] >> (index & 7)) & 1; }

int64_t signed_value(const uint8_t *values, uint32_t width, int64_t index) {
  switch (width) {
    case 1:
      return reinterpret_cast<const int8_t *>(values)[index];
    case 2:
      return reinterpret_cast<const int16_t *>(values)[index];
    case 4:
      return reinterpret_cast<const int32_t *>(values)[index];
    default:
      return reinterpret_cast<const int64_t *>(values)[index];
  }
}

uint64_t unsigned_value(const uint8_t *values, uint32_t width, int64_t index) {
  switch (width) {
    case 1:
      return values[index];
    case 2:
      return reinterpret_cast<const uint16_t *>(values)[index];
    case 4:
      return reinterpret_cast<const uint32_t *>(values)[index];
    default:
      return reinterpret_cast<const uint64_t *>(values)[index];
  }
}

uint8_t wire_type(FieldKind kind) {
  switch (kind) {
    case FieldKind::float32:
      return wire_fixed32;
    case FieldKind::float64:
      return wire_fixed64;
    case FieldKind::bytes:
    case FieldKind::fixed_bytes:
      return wire_length;
    default:
      return wire_varint;
  }
}

// The most bytes a column's fields take over all rows.
size_t bound(const ColumnView &column, size_t rows) {
  size_t payload = 0;
  if (column.kind == FieldKind::bytes) {
    payload = static_cast<size_t>(column.offsets[column.offset + static_cast<int64_t>(rows)] -
                                  column.offsets[column.offset]);
  } else if (column.kind == FieldKind::fixed_bytes) {
    payload = rows * column.width;
  }
  return rows * (max_tag + max_varint) + payload;
}

void check(const ColumnView &column) {
  bool integer = column.kind == FieldKind::signed_int || column.kind == FieldKind::unsigned_int;
  if (integer && column.width != 1 && column.width != 2 && column.width != 4 && column.width != 8) {
    throw std::invalid_argument("an integer column is 1, 2, 4 or 8 bytes wide");
  }
  if (column.field_number == 0 || column.field_number >= (1u << 29)) {
    throw std::invalid_argument("a field number lies outside 1 to 2^29 - 1");
  }
  if (column.values == nullptr || (column.kind == FieldKind::bytes && column.offsets == nullptr)) {
    throw std::invalid_argument("a column lacks its values");
  }
}

}  // namespace

EncodedRows encode_rows(const std::vector<ColumnView> &columns, size_t rows) {
  size_t most = 0;
  std::vector<uint8_t> tags(columns.size() * max_tag);
  std::vector<size_t> tag_sizes(columns.size());
  for (size_t c = 0; c < columns.size(); ++c) {
    check(columns[c]);
    most += bound(columns[c], rows);
    uint8_t *tag = tags.data() + c * max_tag;
    uint64_t key = (uint64_t{columns[c].field_number} << 3) | wire_type(columns[c].kind);
    tag_sizes[c] = static_cast<size_t>(put_varint(tag, key) - tag);
  }
  EncodedRows out;
  out.data.resize(most);
  out.ends.resize(rows);
  uint8_t *start = out.data.data(), *at = start;
  for (size_t row = 0; row < rows; ++row) {
    for (size_t c = 0; c < columns.size(); ++c) {
      const ColumnView &column = columns[c];
      const int64_t index = column.offset + static_cast<int64_t>(row);
      if (column.validity != nullptr && !bit(column.validity, index)) {
        continue;
      }
      std::memcpy(at, tags.data() + c * max_tag, tag_sizes[c]);
      at += tag_sizes[c];
      switch (column.kind) {
        case FieldKind::boolean:
          *at++ = bit(column.values, index) ? 1 : 0;
          break;
        case FieldKind::signed_int: {
          auto value = static_cast<uint64_t>(signed_value(column.values, column.width, index));
          // Zigzag: small magnitudes of either sign take few bytes.
          at = put_varint(at, (value << 1) ^ (0 - (value >> 63)));
          break;
        }
        case FieldKind::unsigned_int:
          at = put_varint(at, unsigned_value(column.values, column.width, index));
          break;
        case FieldKind::float32:
          std::memcpy(at, column.values + 4 * index, 4);
          at += 4;
          break;
        case FieldKind::float64:
          std::memcpy(at, column.values + 8 * index, 8);
          at += 8;
          break;
        case FieldKind::bytes: {
          const int32_t first = column.offsets[index], last = column.offsets[index + 1];
          const auto size = static_cast<size_t>(last - first);
          at = put_varint(at, size);
          std::memcpy(at, column.values + first, size);
          at += size;
          break;
        }
        case FieldKind::fixed_bytes:
          at = put_varint(at, column.width);
          std::memcpy(at, column.values + static_cast<size_t>(index) * column.width, column.width);
          at += column.width;
          break;
      }
    }
    out.ends[row] = static_cast<uint64_t>(at - start);
  }
  out.data.resize(static_cast<size_t>(at - start));
  return out;
}

std::vector<uint8_t> mcap_message_records(const EncodedRows &messages, const uint16_t *channels,
                                          uint32_t first_sequence, const int64_t *log_times,
                                          const int64_t *publish_times,
                                          std::vector<uint64_t> &starts) {
  // Opcode, record length, channel, sequence, log and publish time.
  constexpr size_t header = 1 + 8 + 2 + 4 + 8 + 8;
  const size_t count = messages.ends.size();
  std::vector<uint8_t> records(messages.data.size() + count * header);
  starts.resize(count);
  uint8_t *at = records.data();
  uint64_t begin = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t size = messages.ends[i] - begin;
    starts[i] = static_cast<uint64_t>(at - records.data());
    *at++ = 0x05;
    at = put_le<uint64_t>(at, header - 9 + size);
    at = put_le<uint16_t>(at, channels[i]);
    at = put_le<uint32_t>(at, first_sequence + static_cast<uint32_t>(i));
    at = put_le<uint64_t>(at, static_cast<uint64_t>(log_times[i]));
    at = put_le<uint64_t>(at, static_cast<uint64_t>(publish_times[i]));
    std::memcpy(at, messages.data.data() + begin, size);
    at += size;
    begin = messages.ends[i];
  }
  return records;
}

std::vector<uint8_t> websocket_message_frames(const EncodedRows &messages,
                                              const int64_t *subscriptions, const int64_t *times) {
  // Frame header (at most 10 bytes unmasked), then opcode, subscription, time.
  constexpr size_t frame_header = 10, record_header = 1 + 4 + 8;
  const size_t count = messages.ends.size();
  std::vector<uint8_t> frames(messages.data.size() + count * (frame_header + record_header));
  uint8_t *at = frames.data();
  uint64_t begin = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t end = messages.ends[i], size = end - begin;
    const uint64_t payload = record_header + size;
    if (subscriptions[i] >= 0) {
      *at++ = 0x82;  // a final frame of binary data
      if (payload < 126) {
        *at++ = static_cast<uint8_t>(payload);
      } else if (payload < 65536) {
        *at++ = 126;
        *at++ = static_cast<uint8_t>(payload >> 8);
        *at++ = static_cast<uint8_t>(payload);
      } else {
        *at++ = 127;
        for (int shift = 56; shift >= 0; shift -= 8) {
          *at++ = static_cast<uint8_t>(payload >> shift);
        }
      }
      *at++ = 0x01;
      at = put_le<uint32_t>(at, static_cast<uint32_t>(subscriptions[i]));
      at = put_le<uint64_t>(at, static_cast<uint64_t>(times[i]));
      std::memcpy(at, messages.data.data() + begin, size);
      at += size;
    }
    begin = end;
  }
  frames.resize(static_cast<size_t>(at - frames.data()));
  return frames;
}
