// The decoding core on its own, with no Python in the process: packets in,
// Arrow tables out. Prints "N passed, N failed" and exits non-zero on failure.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <arrow/api.h>

#include "descriptor/parameter_descriptor.h"
#include "descriptor/type_descriptor.h"
#include "stream_processor.h"

namespace {

// Counts failed checks over the whole run. main compares it before and after each test, so a test
// with three failed checks still counts as one failed test.
int failures = 0;

// A failed check is recorded but doesn't leave the test, so the statements after it still run.
#define CHECK(condition)                                                           \
  do {                                                                             \
    if (!(condition)) {                                                            \
      std::fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                                  \
    }                                                                              \
  } while (0)

using Bytes = std::vector<uint8_t>;

// Appends the value's own bytes in host order, so the packets have the wire's little-endian layout
// only on a little-endian host. T sets the width: a bare 0 would be an int and add four bytes,
// which is why constants name their type.
template <typename T>
void put(Bytes &bytes, T value) {
  const auto *raw = reinterpret_cast<const uint8_t *>(&value);
  bytes.insert(bytes.end(), raw, raw + sizeof value);
}

// CRC-16/CCITT-FALSE over the indices, each as 4 little-endian bytes.
uint16_t set_hash(const std::vector<uint32_t> &indices) {
  // The start value is also the result for an empty list. The order of the indices counts: {1, 2}
  // gives 0x9B85, {2, 1} gives 0xC82C.
  uint16_t crc = 0xFFFF;
  for (uint32_t index : indices) {
    // Shifting takes the low byte first whatever the host's byte order: 0x01020304 goes in as 04,
    // 03, 02, 01.
    for (int shift = 0; shift < 32; shift += 8) {
      crc ^= static_cast<uint16_t>(((index >> shift) & 0xFF) << 8);
      for (int bit = 0; bit < 8; ++bit) {
        // The bit leaving at the top decides whether the polynomial is applied. The cast drops
        // what the shift moved past 16 bits, since the arithmetic is done in int.
        crc = static_cast<uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
      }
    }
  }
  return crc;
}

// An 8-byte header, then 6 bytes per item: the four items used here make 32 bytes. The hash covers
// the indices in item order but not their sizes.
Bytes identifier_packet(const std::vector<std::pair<uint32_t, uint16_t>> &items) {
  std::vector<uint32_t> indices;
  for (const auto &item : items) {
    indices.push_back(item.first);
  }
  Bytes packet{1};
  put<uint16_t>(packet, set_hash(indices));
  put<uint8_t>(packet, 0);
  put<uint32_t>(packet, 0);
  // The pair's types fix the widths, 4 bytes for the index and 2 for the size.
  for (const auto &[index, size] : items) {
    put(packet, index);
    put(packet, size);
  }
  return packet;
}

// The argument types give the header its 10 bytes: 1 + 2 + 1 + 4 + 2. The payload follows without
// a length field.
Bytes data_packet(uint16_t identifier, uint32_t timestamp, uint16_t sequence,
                  const Bytes &payload) {
  Bytes packet{2};
  put(packet, identifier);
  put<uint8_t>(packet, 0);
  put(packet, timestamp);
  put(packet, sequence);
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

// These descriptors have to agree with `items` in index and size: pos is an i8 and an f32 packed
// without padding, hence its 5 bytes.
std::shared_ptr<ParameterMapDescriptor> devices() {
  auto position = std::make_shared<CompositeTypeDescriptor>();
  position->add_member("x", PrimitiveTypeDescriptor::get_by_name("i8"));
  position->add_member("y", PrimitiveTypeDescriptor::get_by_name("f32"));
  auto map = std::make_shared<ParameterMapDescriptor>();
  map->add_parameter(std::make_shared<ParameterDescriptor>(
      1, "speed", PrimitiveTypeDescriptor::get_by_name("u32")));
  map->add_parameter(std::make_shared<ParameterDescriptor>(2, "pos", position));
  map->add_parameter(
      std::make_shared<ParameterDescriptor>(3, "on", PrimitiveTypeDescriptor::get_by_name("bool")));
  map->add_parameter(std::make_shared<ParameterDescriptor>(
      4, "grade", PrimitiveTypeDescriptor::get_by_name("char")));
  return map;
}

const std::vector<std::pair<uint32_t, uint16_t>> items = {{1, 4}, {2, 5}, {3, 1}, {4, 1}};
// Taken over the same indices in the same order as `items`; otherwise data packets would name a
// set that was never announced.
const uint16_t identifier = set_hash({1, 2, 3, 4});

// Row n of the test stream: speed n * 3, pos (n % 100 - 50, n / 2), on n % 3, grade 'A' + n % 26.
Bytes row(uint32_t n) {
  // Fields go in the order of `items`, 11 bytes in all. Row 5 holds speed 15, pos (-45, 2.5), on 2
  // and grade 'F'.
  Bytes payload;
  put<uint32_t>(payload, n * 3);
  put<int8_t>(payload, static_cast<int8_t>(n % 100 - 50));
  put<float>(payload, static_cast<float>(n) / 2);
  // Writes 2 as well as 0 and 1, so that the boolean column is also tested with a nonzero byte
  // other than 1.
  put<uint8_t>(payload, static_cast<uint8_t>(n % 3));
  put<uint8_t>(payload, static_cast<uint8_t>('A' + n % 26));
  // The sequence number wraps after 65535, which the 40000-row batches pass; the timestamp keeps
  // counting.
  return data_packet(identifier, 1000 + n, static_cast<uint16_t>(n), payload);
}

void feed(KvarStreamDecoder &decoder, uint32_t first, uint32_t count) {
  for (uint32_t n = first; n < first + count; ++n) {
    const Bytes packet = row(n);
    decoder.process_packet(packet.data(), packet.size());
  }
}

// Whether the table holds exactly rows first .. first + count - 1.
bool holds_rows(const arrow::Table &table, uint32_t first, uint32_t count) {
  // Full validation comes first, so the column reads below work on arrays whose lengths and
  // offsets are consistent.
  if (!table.ValidateFull().ok() || table.num_rows() != count) {
    return false;
  }
  // Reads the first chunk alone, so it relies on each column being a single chunk. The casts below
  // don't check types either; the schema comparison in the first test covers those.
  auto column = [&table](int i) { return table.column(i)->chunk(0); };
  auto timestamps = std::static_pointer_cast<arrow::UInt32Array>(column(0));
  auto speeds = std::static_pointer_cast<arrow::UInt32Array>(column(2));
  auto xs = std::static_pointer_cast<arrow::Int8Array>(column(3));
  auto ys = std::static_pointer_cast<arrow::FloatArray>(column(4));
  auto ons = std::static_pointer_cast<arrow::BooleanArray>(column(5));
  auto grades = std::static_pointer_cast<arrow::StringArray>(column(6));
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t n = first + i;
    // The sequence column, number 1, is not compared. Exact float comparison works because halves
    // of row numbers this small are exactly representable.
    if (timestamps->Value(i) != 1000 + n || speeds->Value(i) != n * 3 ||
        xs->Value(i) != static_cast<int8_t>(n % 100 - 50) ||
        ys->Value(i) != static_cast<float>(n) / 2 || ons->Value(i) != (n % 3 != 0) ||
        grades->GetString(i) != std::string(1, static_cast<char>('A' + n % 26))) {
      return false;
    }
  }
  return true;
}

void test_a_stream_becomes_a_table_with_the_announced_columns() {
  KvarStreamDecoder decoder(devices(), false);
  const Bytes announce = identifier_packet(items);
  // The announcement goes first: it tells the decoder which parameters, and of what sizes, the
  // data packets with this identifier carry.
  decoder.process_packet(announce.data(), announce.size());
  feed(decoder, 0, 3);
  auto table = decoder.find_parameter_set(identifier)->flush_to_arrow_table();
  // Plain parameters are named by their index, "1" rather than "speed", while members of a
  // composite get its name and their own, as in "pos.x".
  const auto expected = arrow::schema({
      arrow::field("__timestamp", arrow::uint32()),
      arrow::field("__sequence_number", arrow::uint16()),
      arrow::field("1", arrow::uint32()),
      arrow::field("pos.x", arrow::int8()),
      arrow::field("pos.y", arrow::float32()),
      arrow::field("3", arrow::boolean()),
      arrow::field("4", arrow::utf8()),
  });
  CHECK(table->schema()->Equals(*expected));
  CHECK(holds_rows(*table, 0, 3));
  CHECK(decoder.get_statistics().received_data_packets == 3);
}

// Tables keep their values while the set collects on, and the storage of a
// released table serves the rows after the next flush.
void test_flushed_tables_stay_intact_while_the_set_collects_on() {
  KvarStreamDecoder decoder(devices(), false);
  const Bytes announce = identifier_packet(items);
  decoder.process_packet(announce.data(), announce.size());
  auto set = decoder.find_parameter_set(identifier);
  const uint32_t rows = 40000;  // past the first block and the small-column pool
  feed(decoder, 0, rows);
  auto first = set->flush_to_arrow_table();
  feed(decoder, rows, rows);
  auto second = set->flush_to_arrow_table();
  feed(decoder, 2 * rows, rows);
  // Checked only after 80000 more rows have arrived, so a buffer reused while its table is still
  // held would show up as wrong values.
  CHECK(holds_rows(*first, 0, rows));
  CHECK(holds_rows(*second, rows, rows));
  // Gives up one table while `first` is still held, so storage may be recycled from the one but
  // not from the other.
  second.reset();
  auto third = set->flush_to_arrow_table();
  feed(decoder, 3 * rows, 7);
  auto fourth = set->flush_to_arrow_table();
  CHECK(holds_rows(*first, 0, rows));
  CHECK(holds_rows(*third, 2 * rows, rows));
  CHECK(holds_rows(*fourth, 3 * rows, 7));
}

void test_refused_packets_leave_nothing_behind() {
  KvarStreamDecoder decoder(devices(), false);
  const Bytes announce = identifier_packet(items);
  decoder.process_packet(announce.data(), announce.size());
  feed(decoder, 0, 2);
  // One byte short, 20 instead of 21: only the last field, grade, is missing, so the fields before
  // it could still be read.
  Bytes short_packet = row(2);
  short_packet.pop_back();
  // Stays empty if nothing is thrown, and then the comparison below fails.
  std::string message;
  try {
    decoder.process_packet(short_packet.data(), short_packet.size());
  } catch (const std::invalid_argument &error) {
    message = error.what();
  }
  CHECK(message == "Error processing packet: Invalid data size");
  CHECK(decoder.get_statistics().data_decoding_errors == 1);
  // Had the refused packet left values in some columns, their lengths would differ or a third row
  // would appear.
  CHECK(holds_rows(*decoder.find_parameter_set(identifier)->flush_to_arrow_table(), 0, 2));
}

}  // namespace

int main() {
  const std::vector<std::function<void()>> tests = {
      test_a_stream_becomes_a_table_with_the_announced_columns,
      test_flushed_tables_stay_intact_while_the_set_collects_on,
      test_refused_packets_leave_nothing_behind,
  };
  int failed = 0;
  for (const auto &test : tests) {
    const int before = failures;
    try {
      test();
    } catch (const std::exception &error) {
      // An escaped exception counts as a failure of this test, and the remaining tests still run.
      std::fprintf(stderr, "unexpected exception: %s\n", error.what());
      ++failures;
    }
    // Adds at most one per test, however many checks failed in it.
    failed += failures != before;
  }
  std::printf("%d passed, %d failed\n", static_cast<int>(tests.size()) - failed, failed);
  return failed == 0 ? 0 : 1;
}
