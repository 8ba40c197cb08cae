// Value types of parameters: fixed-size primitives with their Arrow type, and
// structs laid out as their members back to back.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace arrow {
class DataType;
}

class GenericTypeDescriptor {
 public:
  virtual ~GenericTypeDescriptor() = default;
  // Bytes that one value occupies in a data packet's payload.
  virtual size_t get_size() const = 0;
  virtual std::string repr() const;
};

class PrimitiveTypeDescriptor : public GenericTypeDescriptor {
 public:
  PrimitiveTypeDescriptor(std::string name, size_t size,
                          std::shared_ptr<arrow::DataType> arrow_data_type);

  size_t get_size() const override;
  std::string repr() const override;
  const std::shared_ptr<arrow::DataType> &get_arrow_type() const;
  std::string get_name() const;

  // The process-wide descriptor registered under key; std::runtime_error for
  // an unknown key.
  static std::shared_ptr<PrimitiveTypeDescriptor> get_by_name(const std::string &key);

 private:
  std::string name;
  size_t size;
  std::shared_ptr<arrow::DataType> arrow_data_type;
};

// Nesting depth is bounded by memory only: sizes, texts, the containment check
// and destruction walk the members without recursion.
class CompositeTypeDescriptor : public GenericTypeDescriptor {
 public:
  CompositeTypeDescriptor() = default;
  CompositeTypeDescriptor(const CompositeTypeDescriptor &) = default;
  ~CompositeTypeDescriptor() override;

  // In the order added; member i starts where member i - 1 ends.
  std::vector<std::pair<std::string, std::shared_ptr<GenericTypeDescriptor>>> members;

  void add_member(const std::string &name, std::shared_ptr<PrimitiveTypeDescriptor> descriptor);
  // std::invalid_argument when descriptor is this composite or contains it.
  void add_member(const std::string &name, std::shared_ptr<CompositeTypeDescriptor> descriptor);

  // A struct reused at several places is summed once.
  size_t get_size() const override;
  std::string repr() const override;

 private:
  // Time linear in the distinct structs below this one.
  bool contains(const CompositeTypeDescriptor *descriptor) const;

  // Set once this struct has been added as a member: until then nothing
  // contains it, so no member added to it can close a cycle.
  bool is_member = false;
};
