/*
 * Maps a parameter's type to the columns that store it: one for a primitive, one per member for a
 * composite. refusal checks a record's size and returns an empty string to accept it, while column
 * pairs each column with its byte offset in the record. Unsupported types throw during
 * construction instead.
 */
#include "builder.h"

#include <stdexcept>

#include <arrow/type.h>

#include "arrow_bridge.h"

std::string invalid_data_size(size_t expected, size_t received) {
  return "Invalid data size provided. Expected " + std::to_string(expected) + " bytes, but got " +
         std::to_string(received) + " bytes.";
}

PrimitiveBuilder::PrimitiveBuilder(std::string name,
                                   std::shared_ptr<PrimitiveTypeDescriptor> type_descriptor,
                                   bool null_column)
    : values(std::move(name), format_of(*type_descriptor->get_arrow_type()),
             type_descriptor->get_size(), null_column, type_descriptor->get_name()) {}

std::string PrimitiveBuilder::refusal(size_t size) const {
  return size == values.width() ? std::string() : invalid_data_size(values.width(), size);
}

size_t PrimitiveBuilder::column_count() const { return 1; }

// The index is ignored because the only column starts at byte 0. The pointer refers into this
// builder and is valid only while the builder lives.
PlacedColumn PrimitiveBuilder::column(size_t) { return {0, &values}; }

size_t PrimitiveBuilder::get_size() const { return values.width(); }

CompositeBuilder::CompositeBuilder(const std::shared_ptr<ParameterDescriptor> &parameter) {
  auto composite =
      parameter == nullptr
          ? nullptr
          : std::dynamic_pointer_cast<CompositeTypeDescriptor>(parameter->get_type_descriptor());
  // A null parameter and a non-composite type both arrive here as null.
  if (composite == nullptr) {
    throw std::runtime_error("Expected a struct type descriptor in CompositeBuilder.");
  }
  for (const auto &[member_name, member] : composite->members) {
    if (auto primitive = std::dynamic_pointer_cast<PrimitiveTypeDescriptor>(member)) {
      builders.push_back(std::make_unique<PrimitiveBuilder>(
          parameter->get_name() + "." + member_name, std::move(primitive), true));
      // The offset is stored before the size grows, so members are packed without padding: sizes
      // 4, 2 and 4 give offsets 0, 4 and 6.
      offsets.push_back(record_size);
      record_size += builders.back()->get_size();
    } else if (std::dynamic_pointer_cast<CompositeTypeDescriptor>(member)) {
      throw std::runtime_error("Nested structs are not yet supported in CompositeBuilder.");
    } else {
      throw std::runtime_error("Unsupported type in CompositeBuilder.");
    }
  }
}

// Unlike a primitive, a record may be longer than its members need.
std::string CompositeBuilder::refusal(size_t size) const {
  return size >= record_size ? std::string() : invalid_data_size(record_size, size);
}

size_t CompositeBuilder::column_count() const { return builders.size(); }

// The index must be below column_count, as neither lookup checks it.
PlacedColumn CompositeBuilder::column(size_t index) {
  return {offsets[index], builders[index]->column(0).second};
}
