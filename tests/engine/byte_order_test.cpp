// The engine without Python: packets written by the device library, decoded
// into tables whose values must be the ones sent, on any host. It builds for
// a cross target too (scripts/firmware.sh runs it on x86-64 and on big-endian
// PowerPC under qemu-user and compares what it prints). Prints the values it
// read and "N passed, N failed"; exits non-zero on failure.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine.h"
#include "stream_packet.h"

namespace {

// These count checks, not tests, and a check inside a loop counts on each pass.
int passed = 0, failed = 0;

#define CHECK(condition)                                                           \
  do {                                                                             \
    if (condition) {                                                               \
      ++passed;                                                                    \
    } else {                                                                       \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failed;                                                                    \
    }                                                                              \
  } while (0)

using Bytes = std::vector<uint8_t>;

// A value as a device stores it: little-endian, whatever the host.
template <typename T>
void store(uint8_t *to, T value) {
  // Copying the bytes keeps the bit pattern of floats, where a conversion would change it. The
  // zero start leaves the bytes beyond a narrow value clear.
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof value);  // the low bytes on a little-endian host
  if constexpr (wire::host_big) {
    // On a big-endian host the copy fills the high end: a uint16_t 0x1234 reads as
    // 0x1234000000000000, and shifting by 64 - 16 = 48 brings it down to 0x1234.
    bits >>= 64 - 8 * sizeof value;
  }
  // Writes the low byte first, so 0x1234 becomes 34 12 on either kind of host.
  for (size_t i = 0; i < sizeof value; ++i) {
    to[i] = static_cast<uint8_t>(bits >> (8 * i));
  }
}

ColumnSpec column(const char *name, const char *type) {
  ColumnSpec made;
  made.name = name;
  made.type = type;
  return made;
}

EngineConfig config() {
  EngineConfig made;
  made.events_output = "events";
  // The map key and the parameter's own id are set from the same argument. The name is copied from
  // the column before the column is moved away.
  auto add = [&made](uint32_t id, size_t size, ColumnSpec spec) {
    ParameterSpec parameter;
    parameter.id = id;
    parameter.name = spec.name;
    parameter.size = size;
    parameter.columns.push_back(std::move(spec));
    made.parameters.emplace(id, std::move(parameter));
  };
  add(10, 2, column("speed", "u16"));
  ColumnSpec torque = column("torque", "i32");
  ValueLimits limits;
  limits.kind = ValueLimits::Kind::i32;
  // Of the torques sent below, -3 lies inside these bounds, while 9 and -70000 lie outside.
  limits.signed_low = -5;
  limits.signed_high = 5;
  torque.limits = limits;
  add(11, 4, torque);
  add(12, 8, column("position", "f64"));
  ColumnSpec level = column("level", "f32");
  // The f32 on the wire comes out as a double, scaled and then shifted: a raw 0.5 becomes 0.5 * 2
  // + 1 = 2.
  level.physical = true;
  level.scale = 2.0;
  level.add = 1.0;
  add(13, 4, level);
  add(14, 8, column("odometer", "u64"));
  // Set to 5 so that two events of 2 bytes fit and a third doesn't, and a single event of 6 bytes
  // can never fit.
  made.limits.event_bytes = 5;
  return made;
}

// Looks in the first batch only and returns a reference into the table, which must outlive it. A
// missing name ends the program, since there is nothing to return.
const ArrayData &column_of(const Table &table, const std::string &name) {
  for (size_t i = 0; i < table.fields->size(); ++i) {
    if ((*table.fields)[i].name == name) {
      return table.batches.at(0).columns[i];
    }
  }
  std::fprintf(stderr, "no column %s\n", name.c_str());
  std::abort();
}

// T must be the type the column is stored as, which can differ from the wire type: "level" arrives
// as f32 but is read as double.
template <typename T>
T value(const Table &table, const std::string &name, int64_t row) {
  return values_of<T>(column_of(table, name))[row];
}

void decode() {
  Engine engine(config());
  DeviceStream &device = *engine.device("device");
  auto deliver = [&](const Bytes &packet) {
    engine.deliver(device, packet.data(), packet.size(), 0);
  };

  // The set's parameters point at these buffers. The loop below only rewrites their contents, and
  // each new data packet picks up the current bytes.
  uint8_t speed[2], torque[4], position[8], level[4], odometer[8];
  const stream_fixed_size_parameter_t parameters[] = {
      {10, 2, speed}, {11, 4, torque}, {12, 8, position}, {13, 4, level}, {14, 8, odometer}};
  stream_fixed_size_parameter_t storage[5];
  stream_parameter_set_t set;
  stream_parameter_set_init(&set, storage, 5);
  for (const stream_fixed_size_parameter_t &parameter : parameters) {
    stream_parameter_set_add(&set, parameter);
  }
  // Larger than needed: five items take 8 + 5 * 6 = 38 bytes. The resize then cuts it to the
  // written length, so the engine is given the packet's exact size.
  Bytes packet(64);
  const int announced = stream_packet_create_identifier(&set, packet.data(), packet.size(), 0, 0);
  CHECK(announced > 0);
  packet.resize(static_cast<size_t>(announced));
  deliver(packet);

  const int32_t torques[] = {-3, 9, -70000};
  for (int row = 0; row < 3; ++row) {
    // The values are chosen so that a wrong byte order shows: the bytes of the speed and of the
    // odometer differ from one another, and -70000 needs more than 16 bits.
    store<uint16_t>(speed, static_cast<uint16_t>(0x1234 + row));
    store<int32_t>(torque, torques[row]);
    store<double>(position, 1.5 * row - 0.25);
    store<float>(level, 0.5f * static_cast<float>(row));
    store<uint64_t>(odometer, 0x0102030405060708ull + static_cast<uint64_t>(row));
    Bytes data(64);
    const int written = stream_packet_create_data(&set, data.data(), data.size(),
                                                  0x00ABCDEFu + static_cast<uint32_t>(row), 0);
    // The payload is 2 + 4 + 8 + 4 + 8 = 26 bytes, after a header of 10.
    CHECK(written == static_cast<int>(wire::header_size) + 26);
    data.resize(static_cast<size_t>(written));
    deliver(data);
  }

  // Events of 2 payload bytes: the third passes the bound of 5 bytes, so
  // the first two are handed out before it; one of 6 bytes is refused.
  for (uint16_t sequence = 0; sequence < 4; ++sequence) {
    // The second byte repeats the sequence number, so each payload can be matched to its event.
    // Only as many bytes as the event's size are sent.
    const uint8_t payload[6] = {0xC0, static_cast<uint8_t>(sequence), 0, 0, 0, 0};
    stream_event_t event = {0x0207, sequence, 0x01020304u + sequence, payload,
                            static_cast<uint16_t>(sequence == 3 ? 6 : 2)};
    Bytes bytes(32);
    const int written = stream_packet_create_event(bytes.data(), bytes.size(), event);
    CHECK(written > 0);
    bytes.resize(static_cast<size_t>(written));
    deliver(bytes);
  }

  // Both results are joined in the order collected, which keeps the events in sending order.
  // `pieces` must stay alive to the end, as the pointers taken below refer to its tables.
  std::vector<Piece> pieces = engine.collect(false);
  std::vector<Piece> rest = engine.collect(true);
  pieces.insert(pieces.end(), rest.begin(), rest.end());
  const Table *rows = nullptr;
  std::vector<const Table *> events;
  for (const Piece &piece : pieces) {
    // A negative identifier marks a piece of events; the others belong to a parameter set.
    if (piece.identifier < 0) {
      CHECK(piece.key == "events");
      events.push_back(piece.table.get());
    } else if (piece.table->rows() > 0) {
      rows = piece.table.get();
    }
  }
  CHECK(rows != nullptr && rows->rows() == 3);
  // A failed check doesn't stop the function, so this guard keeps the loop from reading a table
  // that is absent or too short.
  if (rows != nullptr && rows->rows() == 3) {
    for (int64_t row = 0; row < 3; ++row) {
      const auto timestamp = value<uint32_t>(*rows, "__timestamp", row);
      const auto sequence = value<uint16_t>(*rows, "__sequence_number", row);
      const auto speed_value = value<uint16_t>(*rows, "speed", row);
      const auto torque_value = value<int32_t>(*rows, "torque", row);
      const auto position_value = value<double>(*rows, "position", row);
      const auto level_value = value<double>(*rows, "level", row);
      const auto odometer_value = value<uint64_t>(*rows, "odometer", row);
      // Printed as well as checked, so that the output of runs on different hosts can be compared.
      std::printf("row %lld: %08X %u %04X %d %.2f %.2f %016llX\n", static_cast<long long>(row),
                  timestamp, sequence, speed_value, torque_value, position_value, level_value,
                  static_cast<unsigned long long>(odometer_value));
      CHECK(timestamp == 0x00ABCDEFu + row);
      CHECK(sequence == row);
      CHECK(speed_value == 0x1234 + row);
      // Values outside the limits are counted but still delivered unchanged, so 9 and -70000 are
      // expected here.
      CHECK(torque_value == torques[row]);
      // Exact comparison is right: -0.25, 1.25 and 2.75 have exact binary forms, as do the levels
      // 1, 2 and 3.
      CHECK(position_value == 1.5 * static_cast<double>(row) - 0.25);
      CHECK(level_value == 2.0 * 0.5 * static_cast<double>(row) + 1.0);
      CHECK(odometer_value == 0x0102030405060708ull + static_cast<uint64_t>(row));
    }
  }

  CHECK(events.size() == 2 && events[0]->rows() == 2 && events[1]->rows() == 1);
  // Runs on across the tables, so the first row of the second table is event 2 and is compared
  // with sequence number 2.
  int64_t event_row = 0;
  for (const Table *table : events) {
    const ArrayData &payload = column_of(*table, "payload");
    const auto *offsets = values_of<int32_t>(payload);
    for (int64_t row = 0; row < table->rows(); ++row, ++event_row) {
      const auto identifier = value<uint16_t>(*table, "event_id", row);
      const auto timestamp = value<uint32_t>(*table, "timestamp", row);
      const auto sequence = value<uint16_t>(*table, "sequence", row);
      // The third buffer holds the payloads end to end, and consecutive offsets mark where each
      // begins and ends. With two events of 2 bytes, the second lies between offsets[1] and
      // offsets[2].
      const uint8_t *bytes = payload.buffers[2].data + offsets[row];
      std::printf("event %lld: %04X %08X %u %02X%02X\n", static_cast<long long>(event_row),
                  identifier, timestamp, sequence, bytes[0], bytes[1]);
      CHECK(identifier == 0x0207);
      CHECK(timestamp == 0x01020304u + event_row);
      CHECK(sequence == event_row);
      CHECK(offsets[row + 1] - offsets[row] == 2 && bytes[0] == 0xC0 && bytes[1] == event_row);
    }
  }

  const Counters &counts = device.counters();
  const std::vector<SetReport> reports = device.reports();
  // The 6-byte event counts as a decoding error and is left out of the three events.
  CHECK(counts.event_decoding_errors == 1 && device.events() == 3);
  CHECK(reports.size() == 1 && reports[0].out_of_range.size() == 1 &&
        reports[0].out_of_range[0].second == 2);
  CHECK(reports.size() == 1 && reports[0].identifier == set.parameter_set_identifier);
  std::printf(
      "identifier %04X, values outside limits %llu\n", reports.empty() ? 0 : reports[0].identifier,
      reports.empty() ? 0ull : static_cast<unsigned long long>(reports[0].out_of_range[0].second));
}

}  // namespace

int main() {
  decode();
  std::printf("%d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
