#include "parameterset.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include <arrow/builder.h>
#include <arrow/table.h>
#include <arrow/type.h>

#include "python_bindings.h"
#include "stream_packet.h"

namespace {

constexpr size_t data_header_size = sizeof(streaming_data_packet_header_t);

using ParsedRecord = std::unique_ptr<stream_parameter_set_t, decltype(&stream_parameter_set_destroy)>;

}  // namespace

ParameterSet::ParameterSet(uint16_t identifier, uint32_t definition_identifier,
                           std::shared_ptr<ParameterMapDescriptor> parameter_map)
    : parameter_map(std::move(parameter_map)),
      parameter_set_identifier(identifier),
      definition_identifier(definition_identifier) {}

std::shared_ptr<ParameterSet> ParameterSet::from_identifier_data(
    const uint8_t *data, size_t size, std::shared_ptr<ParameterMapDescriptor> parameter_map) {
  // Released on every path, the failing ones included.
  ParsedRecord record(stream_packet_parse_identifier(data, size), &stream_parameter_set_destroy);
  if (record == nullptr) {
    throw nb::value_error(
        "Failed to parse identifier packet (invalid format, size, type, or memory allocation "
        "failed).");
  }
  auto set = std::make_shared<ParameterSet>(record->parameter_set_identifier,
                                            record->definition_identifier, parameter_map);
  for (size_t i = 0; i < record->parameter_count; ++i) {
    const stream_fixed_size_parameter_t &item = record->parameters[i];
    auto descriptor = parameter_map->find_by_id(item.index);
    if (!descriptor) {
      throw nb::value_error(("Parameter with index " + std::to_string(item.index) +
                             " not found in the parameter map.")
                                .c_str());
    }
    set->add(std::make_shared<FixedSizeParameter>(item.index, item.size, std::move(*descriptor)));
  }
  return set;
}

void ParameterSet::add(std::shared_ptr<FixedSizeParameter> parameter) {
  data_size += parameter->get_size();
  parameters.push_back(std::move(parameter));
}

void ParameterSet::parse_data_packet(const uint8_t *data, size_t size) {
  auto refuse = [this](const char *message) {
    ++statistics.decoding_errors;
    throw nb::value_error(message);
  };
  if (size < data_header_size) {
    refuse("Input data too small to contain data packet header.");
  }
  streaming_data_packet_header_t header;
  std::memcpy(&header, data, data_header_size);
  if (header.header.type != STREAM_STREAM_PACKET_TYPE_DATA) {
    refuse("Incorrect packet type");
  }
  if (header.header.identifier != parameter_set_identifier) {
    refuse("Packet hash mismatch");
  }
  if (size != data_size + data_header_size) {
    refuse("Invalid data size");
  }

  // A value refused by a later slot takes back the earlier slots' values, so
  // that every slot keeps one value per accepted packet.
  size_t accepted = 0;
  try {
    const uint8_t *cursor = data + data_header_size;
    for (const auto &parameter : parameters) {
      parameter->add_data(cursor, parameter->get_size());
      cursor += parameter->get_size();
      ++accepted;
    }
    timestamp.push_back(header.timestamp);
    sequence_number.push_back(header.sequence_number);
  } catch (...) {
    if (timestamp.size() > sequence_number.size()) {
      timestamp.pop_back();
    }
    while (accepted > 0) {
      parameters[--accepted]->drop_last();
    }
    throw;
  }
  ++statistics.data_packets;
}

void ParameterSet::parse_identifier_data(const uint8_t *, size_t) { ++statistics.identifier_packets; }

std::shared_ptr<arrow::Table> ParameterSet::flush_to_arrow_table() {
  const auto num_datapoints = static_cast<uint32_t>(timestamp.size());

  arrow::UInt32Builder timestamp_builder;
  check_arrow_status(timestamp_builder.AppendValues(timestamp));
  arrow::UInt16Builder sequence_number_builder;
  check_arrow_status(sequence_number_builder.AppendValues(sequence_number));
  std::vector<std::shared_ptr<arrow::Field>> fields = {
      arrow::field("__timestamp", arrow::uint32(), true),
      arrow::field("__sequence_number", arrow::uint16(), true)};
  std::vector<std::shared_ptr<arrow::Array>> arrays(2);
  check_arrow_status(timestamp_builder.Finish(&arrays[0]));
  check_arrow_status(sequence_number_builder.Finish(&arrays[1]));

  for (const auto &parameter : parameters) {
    const uint32_t count = parameter->get_datapoint_count();
    if (count != num_datapoints) {
      throw std::length_error("Inconsistent datapoints size in " +
                              parameter->get_parameter()->get_name() + ": expected " +
                              std::to_string(num_datapoints) + ", got " + std::to_string(count));
    }
    for (auto &[array, field] : parameter->build_columns()) {
      arrays.push_back(std::move(array));
      fields.push_back(std::move(field));
    }
  }
  auto table = arrow::Table::Make(arrow::schema(std::move(fields)), std::move(arrays),
                                  num_datapoints);

  // Every column is built: only now may the set forget its rows.
  timestamp.clear();
  sequence_number.clear();
  for (const auto &parameter : parameters) {
    parameter->clear();
  }
  return table;
}

void init_parameterset(nb::module_ &m) {
  nb::class_<ParameterSet>(m, "ParameterSet", "Manages a set of streaming parameters")
      .def(nb::init<uint16_t, uint32_t, std::shared_ptr<ParameterMapDescriptor>>(),
           nb::arg("identifier"), nb::arg("definition_identifier"), nb::arg("type_descriptors"),
           "Create a new ParameterSet with the given identifier and type descriptors.")
      .def_static(
          "from_identifier_data",
          [](const nb::bytes &data, std::shared_ptr<ParameterMapDescriptor> type_descriptors) {
            return ParameterSet::from_identifier_data(static_cast<const uint8_t *>(data.data()),
                                                      data.size(), std::move(type_descriptors));
          },
          nb::arg("data"), nb::arg("type_descriptors"),
          "Create a new ParameterSet from identifier data.")
      .def("flush_to_arrow_table", &ParameterSet::flush_to_arrow_table,
           "Creates an Arrow table from the data in the parameters and clears them.");
}
