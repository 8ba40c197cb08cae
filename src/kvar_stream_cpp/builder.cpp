#include "builder.h"

#include <stdexcept>

#include <arrow/type.h>

std::string invalid_data_size(size_t expected, size_t received) {
  return "Invalid data size provided. Expected " + std::to_string(expected) + " bytes, but got " +
         std::to_string(received) + " bytes.";
}

PrimitiveBuilder::PrimitiveBuilder(std::string name,
                                   std::shared_ptr<PrimitiveTypeDescriptor> type_descriptor,
                                   bool null_column)
    : type_descriptor(std::move(type_descriptor)),
      column(std::move(name), this->type_descriptor->get_arrow_type(),
             this->type_descriptor->get_size(), this->type_descriptor->get_name(), null_column) {}

std::string PrimitiveBuilder::refusal(size_t size) const {
  return size == column.width() ? std::string() : invalid_data_size(column.width(), size);
}

void PrimitiveBuilder::place_columns(std::vector<PlacedColumn> &columns) {
  columns.emplace_back(0, &column);
}

size_t PrimitiveBuilder::get_size() const { return column.width(); }

CompositeBuilder::CompositeBuilder(const std::shared_ptr<ParameterDescriptor> &parameter) {
  auto composite = parameter == nullptr ? nullptr
                                        : std::dynamic_pointer_cast<CompositeTypeDescriptor>(
                                              parameter->get_type_descriptor());
  if (composite == nullptr) {
    throw std::runtime_error("Expected a struct type descriptor in CompositeBuilder.");
  }
  for (const auto &[member_name, member] : composite->members) {
    if (auto primitive = std::dynamic_pointer_cast<PrimitiveTypeDescriptor>(member)) {
      builders.push_back(std::make_unique<PrimitiveBuilder>(
          parameter->get_name() + "." + member_name, std::move(primitive), true));
      record_size += builders.back()->get_size();
    } else if (std::dynamic_pointer_cast<CompositeTypeDescriptor>(member)) {
      throw std::runtime_error("Nested structs are not yet supported in CompositeBuilder.");
    } else {
      throw std::runtime_error("Unsupported type in CompositeBuilder.");
    }
  }
}

std::string CompositeBuilder::refusal(size_t size) const {
  return size >= record_size ? std::string() : invalid_data_size(record_size, size);
}

void CompositeBuilder::place_columns(std::vector<PlacedColumn> &columns) {
  size_t offset = 0;
  for (const auto &builder : builders) {
    const size_t first = columns.size();
    builder->place_columns(columns);
    for (size_t i = first; i < columns.size(); ++i) {
      columns[i].first += offset;
    }
    offset += builder->get_size();
  }
}
