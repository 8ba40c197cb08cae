/*
 * Translates between column format strings and Arrow types, and presents a finished column as an
 * Arrow array without copying its bytes. arrow_array takes the type from arrow_type and wraps each
 * buffer in a SharedBuffer, whose owner reference ties the column's memory to the array's
 * lifetime. The two switches mirror each other, so a type added to one belongs in the other too.
 */
#include "arrow_bridge.h"

#include <stdexcept>

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/type.h>

namespace {

// An Arrow buffer over bytes that something else owns and keeps alive.
class SharedBuffer final : public arrow::Buffer {
 public:
  // The base class is initialised first, from the plain pointer and size; moving the owner
  // afterwards does not disturb them.
  explicit SharedBuffer(BufferView view)
      : arrow::Buffer(view.data, static_cast<int64_t>(view.size)), owner(std::move(view.owner)) {}

 private:
  std::shared_ptr<const void> owner;
};

}  // namespace

std::shared_ptr<arrow::DataType> arrow_type(const std::string &format) {
  // Longer formats, such as "tsn:UTC", and the empty string skip the switch and reach the throw.
  if (format.size() == 1) {
    switch (format[0]) {
      case 'c':
        return arrow::int8();
      case 'C':
        return arrow::uint8();
      case 's':
        return arrow::int16();
      case 'S':
        return arrow::uint16();
      case 'i':
        return arrow::int32();
      case 'I':
        return arrow::uint32();
      case 'f':
        return arrow::float32();
      case 'l':
        return arrow::int64();
      case 'L':
        return arrow::uint64();
      case 'g':
        return arrow::float64();
      case 'b':
        return arrow::boolean();
      case 'u':
        return arrow::utf8();
      case 'n':
        return arrow::null();
      default:
        break;
    }
  }
  throw std::invalid_argument("no Arrow type for the format " + format);
}

std::string format_of(const arrow::DataType &type) {
  switch (type.id()) {
    case arrow::Type::INT8:
      return "c";
    case arrow::Type::UINT8:
      return "C";
    case arrow::Type::INT16:
      return "s";
    case arrow::Type::UINT16:
      return "S";
    case arrow::Type::INT32:
      return "i";
    case arrow::Type::UINT32:
      return "I";
    case arrow::Type::FLOAT:
      return "f";
    case arrow::Type::INT64:
      return "l";
    case arrow::Type::UINT64:
      return "L";
    case arrow::Type::DOUBLE:
      return "g";
    case arrow::Type::BOOL:
      return "b";
    case arrow::Type::STRING:
      return "u";
    case arrow::Type::NA:
      return "n";
    default:
      return "";
  }
}

std::shared_ptr<arrow::Array> arrow_array(const ArrayData &data) {
  std::vector<std::shared_ptr<arrow::Buffer>> buffers;
  buffers.reserve(data.buffers.size());
  for (const BufferView &view : data.buffers) {
    // A null pointer is how Arrow marks an absent buffer, for example the validity bitmap of a
    // column without nulls.
    buffers.push_back(view.data == nullptr ? nullptr : std::make_shared<SharedBuffer>(view));
  }
  // Arrow C++ expects one empty validity slot even for a null array, whereas ArrayData lists no
  // buffers for that type.
  if (data.format == "n") {
    buffers = {nullptr};
  }
  return arrow::MakeArray(arrow::ArrayData::Make(arrow_type(data.format), data.length,
                                                 std::move(buffers), data.null_count));
}
