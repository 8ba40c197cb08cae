#include "descriptor/type_descriptor.h"

#include <stdexcept>
#include <unordered_map>

#include <arrow/type.h>

std::string GenericTypeDescriptor::repr() const { return "TypeDescriptor()"; }

PrimitiveTypeDescriptor::PrimitiveTypeDescriptor(std::string name, size_t size,
                                                 std::shared_ptr<arrow::DataType> arrow_data_type)
    : name(std::move(name)), size(size), arrow_data_type(std::move(arrow_data_type)) {}

size_t PrimitiveTypeDescriptor::get_size() const { return size; }

std::string PrimitiveTypeDescriptor::repr() const {
  return "PrimitiveTypeDescriptor(name=" + name + ", size=" + std::to_string(size) + ")";
}

const std::shared_ptr<arrow::DataType> &PrimitiveTypeDescriptor::get_arrow_type() const {
  return arrow_data_type;
}

std::string PrimitiveTypeDescriptor::get_name() const { return name; }

namespace {

using Registry = std::unordered_map<std::string, std::shared_ptr<PrimitiveTypeDescriptor>>;

Registry build_registry() {
  Registry registry;
  auto add = [&registry](const std::string &key, const std::string &name, size_t size,
                         std::shared_ptr<arrow::DataType> type) {
    registry.emplace(key, std::make_shared<PrimitiveTypeDescriptor>(name, size, std::move(type)));
  };
  add("i8", "i8", 1, arrow::int8());
  add("u8", "u8", 1, arrow::uint8());
  add("i16", "i16", 2, arrow::int16());
  add("u16", "u16", 2, arrow::uint16());
  add("i32", "i32", 4, arrow::int32());
  add("u32", "u32", 4, arrow::uint32());
  add("f32", "f32", 4, arrow::float32());
  add("i64", "i64", 8, arrow::int64());
  add("u64", "u64", 8, arrow::uint64());
  add("f64", "f64", 8, arrow::float64());
  add("bool", "bool", 1, arrow::boolean());
  add("char", "char", 1, arrow::utf8());
  // Parameters of undeclared type: the key and the descriptor's name differ.
  add("unknown", "null", 0, arrow::null());
  return registry;
}

}  // namespace

std::shared_ptr<PrimitiveTypeDescriptor> PrimitiveTypeDescriptor::get_by_name(
    const std::string &key) {
  static const Registry registry = build_registry();
  auto found = registry.find(key);
  if (found == registry.end()) {
    throw std::runtime_error("Unknown type name: " + key);
  }
  return found->second;
}

void CompositeTypeDescriptor::add_member(const std::string &name,
                                         std::shared_ptr<PrimitiveTypeDescriptor> descriptor) {
  members.emplace_back(name, std::move(descriptor));
}

void CompositeTypeDescriptor::add_member(const std::string &name,
                                         std::shared_ptr<CompositeTypeDescriptor> descriptor) {
  // Sizes and texts recurse over the members, so a cycle would never end.
  if (descriptor.get() == this || descriptor->contains(this)) {
    throw std::invalid_argument("Cannot add member '" + name +
                                "': a struct type descriptor cannot contain itself.");
  }
  members.emplace_back(name, std::move(descriptor));
}

bool CompositeTypeDescriptor::contains(const CompositeTypeDescriptor *descriptor) const {
  for (const auto &member : members) {
    auto composite = dynamic_cast<const CompositeTypeDescriptor *>(member.second.get());
    if (composite != nullptr && (composite == descriptor || composite->contains(descriptor))) {
      return true;
    }
  }
  return false;
}

size_t CompositeTypeDescriptor::get_size() const {
  size_t size = 0;
  for (const auto &member : members) {
    size += member.second->get_size();
  }
  return size;
}

std::string CompositeTypeDescriptor::repr() const {
  std::string text = "StructDescriptor(";
  for (const auto &member : members) {
    text += member.first + ": " + member.second->repr() + ", ";
  }
  if (!members.empty()) {
    text.resize(text.size() - 2);
  }
  return text + ")";
}
