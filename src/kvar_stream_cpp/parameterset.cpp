#include "parameterset.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <arrow/table.h>
#include <arrow/type.h>

namespace {

constexpr size_t header_size = sizeof(streaming_data_packet_header_t);
// A block of staged rows fits the first-level cache beside the columns'
// write positions. It starts small and doubles with each spread up to that
// size, so that a set fed a single packet costs little.
constexpr size_t block_bytes = 16 * 1024;
constexpr size_t max_block_rows = 512;
constexpr size_t first_block_rows = 4;

using ParsedRecord = std::unique_ptr<stream_parameter_set_t, decltype(&stream_parameter_set_destroy)>;

// Room for `extra` more items, growing geometrically: a set of many slots,
// added one by one, stays linear in its slots.
template <typename T>
void make_room_for(std::vector<T> &items, size_t extra) {
  const size_t needed = items.size() + extra;
  if (needed > items.capacity()) {
    items.reserve(std::max(needed, 2 * items.capacity()));
  }
}

// Fixed sizes, so that each copy compiles to one load and one store.
template <size_t width>
void gather(uint8_t *out, const uint8_t *rows, size_t stride, size_t count) {
  for (size_t row = 0; row < count; ++row) {
    std::memcpy(out, rows, width);
    out += width;
    rows += stride;
  }
}

void gather(uint8_t *out, const uint8_t *rows, size_t stride, size_t count, size_t width) {
  switch (width) {
    case 1:
      return gather<1>(out, rows, stride, count);
    case 2:
      return gather<2>(out, rows, stride, count);
    case 4:
      return gather<4>(out, rows, stride, count);
    case 8:
      return gather<8>(out, rows, stride, count);
    default:
      for (size_t row = 0; row < count; ++row) {
        std::memcpy(out + row * width, rows + row * stride, width);
      }
  }
}

}  // namespace

ParameterSet::ParameterSet(uint16_t identifier, uint32_t definition_identifier,
                           std::shared_ptr<ParameterMapDescriptor> parameter_map)
    : parameter_map(std::move(parameter_map)),
      timestamp("__timestamp", PrimitiveTypeDescriptor::get_by_name("u32"), false),
      sequence_number("__sequence_number", PrimitiveTypeDescriptor::get_by_name("u16"), false),
      parameter_set_identifier(identifier),
      definition_identifier(definition_identifier),
      packet_size(header_size),
      row_size(header_size - row_start),
      columns{&timestamp, &sequence_number},
      plan{{0, sizeof(uint32_t), &timestamp},
           {offsetof(streaming_data_packet_header_t, sequence_number) - row_start,
            sizeof(uint16_t), &sequence_number}} {}

std::shared_ptr<ParameterSet> ParameterSet::from_identifier_data(
    const uint8_t *data, size_t size, std::shared_ptr<ParameterMapDescriptor> parameter_map) {
  // Released on every path, the failing ones included.
  ParsedRecord record(stream_packet_parse_identifier(data, size), &stream_parameter_set_destroy);
  if (record == nullptr) {
    throw std::invalid_argument(
        "Failed to parse identifier packet (invalid format, size, type, or memory allocation "
        "failed).");
  }
  auto set = std::make_shared<ParameterSet>(record->parameter_set_identifier,
                                            record->definition_identifier, parameter_map);
  // One slot and, for primitive types, one column per item.
  set->parameters.reserve(record->parameter_count);
  set->columns.reserve(set->columns.size() + record->parameter_count);
  set->plan.reserve(set->plan.size() + record->parameter_count);
  for (size_t i = 0; i < record->parameter_count; ++i) {
    const stream_fixed_size_parameter_t &item = record->parameters[i];
    auto descriptor = parameter_map->find_by_id(item.index);
    if (!descriptor) {
      throw std::invalid_argument("Parameter with index " + std::to_string(item.index) +
                                  " not found in the parameter map.");
    }
    set->add(std::make_shared<FixedSizeParameter>(item.index, item.size, std::move(*descriptor)));
  }
  return set;
}

void ParameterSet::add(std::shared_ptr<FixedSizeParameter> parameter) {
  if (staged != 0 || timestamp.rows() != 0) {
    throw std::logic_error("Slots can only be added before the first data packet.");
  }
  GenericBuilder &builder = parameter->get_builder();
  std::string refusal =
      layout_refusal.empty() ? builder.refusal(parameter->get_size()) : std::string();
  const size_t count = builder.column_count();
  make_room_for(columns, count);
  make_room_for(plan, count);
  make_room_for(parameters, 1);

  // Nothing below throws.
  for (size_t i = 0; i < count; ++i) {
    const auto [offset, column] = builder.column(i);
    columns.push_back(column);
    if (column->width() != 0) {
      plan.push_back({row_size + offset, column->width(), column});
    }
  }
  if (!refusal.empty()) {
    layout_refusal = std::move(refusal);
  }
  data_size += parameter->get_size();
  packet_size = data_size + header_size;
  row_size = static_cast<size_t>(packet_size) - row_start;
  block.reset();
  block_rows = 0;
  parameters.push_back(std::move(parameter));
}

const std::string &ParameterSet::refusal_message(DataPacket outcome) const {
  static const std::string messages[] = {
      "", "Input data too small to contain data packet header.", "Incorrect packet type",
      "Packet hash mismatch", "Invalid data size"};
  return outcome == DataPacket::refused ? layout_refusal
                                        : messages[static_cast<size_t>(outcome)];
}

void ParameterSet::parse_data_packet(const uint8_t *data, size_t size) {
  const DataPacket outcome = add_data_packet(data, size);
  if (outcome == DataPacket::refused) {
    throw std::length_error(layout_refusal);
  }
  if (outcome != DataPacket::accepted) {
    throw std::invalid_argument(refusal_message(outcome));
  }
}

void ParameterSet::parse_identifier_data(const uint8_t *, size_t) { ++statistics.identifier_packets; }

void ParameterSet::make_room() {
  if (block != nullptr) {
    spread();
  }
  const size_t full_rows = std::clamp<size_t>(block_bytes / row_size, 1, max_block_rows);
  if (block_rows < full_rows) {
    const size_t rows = std::min(full_rows, std::max(first_block_rows, 2 * block_rows));
    block.reset(new uint8_t[rows * row_size]);
    block_rows = rows;
  }
}

void ParameterSet::spread() {
  // Room in every column first: a failure leaves every row staged. Asked
  // again, a column that has the room only says where it is.
  for (const Copy &copy : plan) {
    copy.column->reserve(staged);
  }
  for (const Copy &copy : plan) {
    gather(copy.column->reserve(staged), block.get() + copy.offset, row_size, staged, copy.width);
  }
  for (Column *column : columns) {
    column->commit(staged);
  }
  staged = 0;
}

std::shared_ptr<arrow::Table> ParameterSet::flush_to_arrow_table() {
  if (staged != 0) {
    spread();
  }
  std::vector<Column::Flushed> flushed;
  flushed.reserve(columns.size());
  std::vector<std::shared_ptr<arrow::Field>> fields;
  fields.reserve(columns.size());
  std::vector<std::shared_ptr<arrow::Array>> arrays;
  arrays.reserve(columns.size());
  for (Column *column : columns) {
    flushed.push_back(column->build());
    fields.push_back(flushed.back().field);
    arrays.push_back(flushed.back().array);
  }
  auto table = arrow::Table::Make(arrow::schema(std::move(fields)), std::move(arrays),
                                  static_cast<int64_t>(timestamp.rows()));

  // Every column is built: only now may the set forget its rows.
  for (size_t i = 0; i < columns.size(); ++i) {
    columns[i]->restart(flushed[i]);
  }
  return table;
}
