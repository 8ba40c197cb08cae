#include "builder.h"

#include <algorithm>
#include <new>
#include <stdexcept>

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/type.h>
#include <arrow/type_traits.h>

void check_arrow_status(const arrow::Status &status) {
  if (!status.ok()) {
    throw std::runtime_error("Arrow Error: " + status.ToString());
  }
}

void throw_invalid_data_size(size_t expected, size_t received) {
  throw std::length_error("Invalid data size provided. Expected " + std::to_string(expected) +
                          " bytes, but got " + std::to_string(received) + " bytes.");
}

void ByteBuffer::grow_and_append(const uint8_t *data, size_t size) {
  const size_t needed = used + size;
  if (needed < used) {
    throw std::bad_alloc();
  }
  // Doubling, from a first allocation small enough that one data packet per
  // announced set cannot make memory grow much faster than the input.
  constexpr size_t first_capacity = 64;
  const size_t new_capacity = std::max({needed, 2 * capacity, first_capacity});
  std::unique_ptr<uint8_t[]> grown(new uint8_t[new_capacity]);
  if (used != 0) {  // before the first value there is no buffer to copy from
    std::memcpy(grown.get(), bytes.get(), used);
  }
  bytes = std::move(grown);
  capacity = new_capacity;
  append(data, size);
}

namespace {

template <typename TypedBuilder>
TypedBuilder *typed_builder(arrow::ArrayBuilder *builder) {
  return dynamic_cast<TypedBuilder *>(builder);
}

const arrow::Status builder_mismatch = arrow::Status::TypeError("Internal error: Builder type mismatch.");

// Numbers travel in host byte order, which is the order of the buffered bytes.
template <typename ArrowType>
arrow::Status append_values(arrow::ArrayBuilder *builder, const uint8_t *data, size_t size) {
  using CType = typename ArrowType::c_type;
  auto typed = typed_builder<typename arrow::TypeTraits<ArrowType>::BuilderType>(builder);
  if (typed == nullptr) {
    return builder_mismatch;
  }
  // The bytes sit in a buffer from operator new, aligned for every CType.
  return typed->AppendValues(reinterpret_cast<const CType *>(data),
                             static_cast<int64_t>(size / sizeof(CType)));
}

// One byte per value: 0 is false, anything else true.
arrow::Status append_booleans(arrow::ArrayBuilder *builder, const uint8_t *data, size_t size) {
  auto typed = typed_builder<arrow::BooleanBuilder>(builder);
  if (typed == nullptr) {
    return builder_mismatch;
  }
  return typed->AppendValues(data, static_cast<int64_t>(size));
}

// One byte per value, read as a Latin-1 code point so that every byte becomes
// a valid one-character UTF-8 string and none is lost.
arrow::Status append_characters(arrow::ArrayBuilder *builder, const uint8_t *data, size_t size) {
  auto typed = typed_builder<arrow::StringBuilder>(builder);
  if (typed == nullptr) {
    return builder_mismatch;
  }
  int64_t utf8_size = static_cast<int64_t>(size);
  for (size_t i = 0; i < size; ++i) {
    utf8_size += data[i] >> 7;
  }
  ARROW_RETURN_NOT_OK(typed->Reserve(static_cast<int64_t>(size)));
  ARROW_RETURN_NOT_OK(typed->ReserveData(utf8_size));
  for (size_t i = 0; i < size; ++i) {
    const uint8_t byte = data[i];
    if (byte < 0x80) {
      const char ascii = static_cast<char>(byte);
      typed->UnsafeAppend(&ascii, 1);
    } else {
      const char two_bytes[2] = {static_cast<char>(0xC0 | (byte >> 6)),
                                 static_cast<char>(0x80 | (byte & 0x3F))};
      typed->UnsafeAppend(two_bytes, 2);
    }
  }
  return arrow::Status::OK();
}

}  // namespace

PrimitiveBuilder::PrimitiveBuilder(std::string name,
                                   std::shared_ptr<PrimitiveTypeDescriptor> type_descriptor)
    : name(std::move(name)),
      type_descriptor(std::move(type_descriptor)),
      arrow_type(this->type_descriptor->get_arrow_type()),
      value_size(this->type_descriptor->get_size()) {}

void PrimitiveBuilder::add_data(const uint8_t *data, size_t size) {
  if (data == nullptr || size != value_size) {
    throw_invalid_data_size(value_size, size);
  }
  data_vector.append(data, size);
}

uint32_t PrimitiveBuilder::get_datapoint_count() const {
  // The registry's "null" type has size 0 and never holds a value.
  return value_size == 0 ? 0 : static_cast<uint32_t>(data_vector.size() / value_size);
}

size_t PrimitiveBuilder::get_size() const { return value_size; }

template <typename Fill>
ColumnList PrimitiveBuilder::build(Fill fill) const {
  auto made = arrow::MakeBuilder(arrow_type, arrow::default_memory_pool());
  check_arrow_status(made.status());
  std::unique_ptr<arrow::ArrayBuilder> builder = std::move(made).ValueUnsafe();
  if (builder == nullptr) {
    throw std::runtime_error("Failed to create Arrow builder for type: " +
                             arrow_type->ToString(false));
  }
  fill(builder.get());
  std::shared_ptr<arrow::Array> array;
  check_arrow_status(builder->Finish(&array));
  return {{std::move(array), arrow::field(name, arrow_type, true)}};
}

ColumnList PrimitiveBuilder::build_columns() const {
  return build([this](arrow::ArrayBuilder *builder) {
    add_data_to_builder(builder, data_vector.data(), data_vector.size());
  });
}

ColumnList PrimitiveBuilder::build_nulls(uint32_t count) const {
  return build([count](arrow::ArrayBuilder *builder) {
    check_arrow_status(builder->AppendNulls(count));
  });
}

void PrimitiveBuilder::add_data_to_builder(arrow::ArrayBuilder *builder, const uint8_t *data,
                                           size_t size) const {
  arrow::Status status =
      arrow::Status::NotImplemented("Type not handled in add_data: " + type_descriptor->get_name());
  switch (arrow_type->id()) {
    case arrow::Type::UINT8:
      status = append_values<arrow::UInt8Type>(builder, data, size);
      break;
    case arrow::Type::INT8:
      status = append_values<arrow::Int8Type>(builder, data, size);
      break;
    case arrow::Type::UINT16:
      status = append_values<arrow::UInt16Type>(builder, data, size);
      break;
    case arrow::Type::INT16:
      status = append_values<arrow::Int16Type>(builder, data, size);
      break;
    case arrow::Type::UINT32:
      status = append_values<arrow::UInt32Type>(builder, data, size);
      break;
    case arrow::Type::INT32:
      status = append_values<arrow::Int32Type>(builder, data, size);
      break;
    case arrow::Type::UINT64:
      status = append_values<arrow::UInt64Type>(builder, data, size);
      break;
    case arrow::Type::INT64:
      status = append_values<arrow::Int64Type>(builder, data, size);
      break;
    case arrow::Type::FLOAT:
      status = append_values<arrow::FloatType>(builder, data, size);
      break;
    case arrow::Type::DOUBLE:
      status = append_values<arrow::DoubleType>(builder, data, size);
      break;
    case arrow::Type::BOOL:
      status = append_booleans(builder, data, size);
      break;
    case arrow::Type::STRING:
      status = append_characters(builder, data, size);
      break;
    default:
      break;
  }
  check_arrow_status(status);
}

void PrimitiveBuilder::clear() { data_vector.clear(); }

void PrimitiveBuilder::drop_last() { data_vector.drop(value_size); }

CompositeBuilder::CompositeBuilder(const std::shared_ptr<ParameterDescriptor> &parameter)
    : record_size(0), record_count(0) {
  auto composite = parameter == nullptr ? nullptr
                                        : std::dynamic_pointer_cast<CompositeTypeDescriptor>(
                                              parameter->get_type_descriptor());
  if (composite == nullptr) {
    throw std::runtime_error("Expected a struct type descriptor in CompositeBuilder.");
  }
  for (const auto &[member_name, member] : composite->members) {
    if (auto primitive = std::dynamic_pointer_cast<PrimitiveTypeDescriptor>(member)) {
      builders.push_back(
          std::make_shared<PrimitiveBuilder>(parameter->get_name() + "." + member_name, primitive));
      record_size += primitive->get_size();
    } else if (std::dynamic_pointer_cast<CompositeTypeDescriptor>(member)) {
      throw std::runtime_error("Nested structs are not yet supported in CompositeBuilder.");
    } else {
      throw std::runtime_error("Unsupported type in CompositeBuilder.");
    }
  }
}

void CompositeBuilder::add_data(const uint8_t *data, size_t size) {
  // Refused before any member takes its part, so the members stay in step;
  // bytes beyond the members are ignored.
  if (data == nullptr || size < record_size) {
    throw_invalid_data_size(record_size, size);
  }
  size_t added = 0;
  try {
    const uint8_t *cursor = data;
    for (const auto &builder : builders) {
      builder->add_data(cursor, builder->get_size());
      cursor += builder->get_size();
      ++added;
    }
  } catch (...) {
    while (added > 0) {
      builders[--added]->drop_last();
    }
    throw;
  }
  ++record_count;
}

uint32_t CompositeBuilder::get_datapoint_count() const {
  for (const auto &builder : builders) {
    // A member without bytes holds no values; the record count stands for it.
    if (builder->get_size() != 0 && builder->get_datapoint_count() != record_count) {
      throw std::runtime_error("Inconsistent number of data points across builders.");
    }
  }
  return record_count;
}

ColumnList CompositeBuilder::build_columns() const {
  ColumnList columns;
  columns.reserve(builders.size());
  for (const auto &builder : builders) {
    auto member_columns =
        builder->get_size() == 0 ? builder->build_nulls(record_count) : builder->build_columns();
    columns.insert(columns.end(), member_columns.begin(), member_columns.end());
  }
  return columns;
}

void CompositeBuilder::clear() {
  for (const auto &builder : builders) {
    builder->clear();
  }
  record_count = 0;
}

void CompositeBuilder::drop_last() {
  for (const auto &builder : builders) {
    builder->drop_last();
  }
  --record_count;
}
