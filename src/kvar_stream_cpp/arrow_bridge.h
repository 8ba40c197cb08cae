// The module's side of the columns: their C data interface formats as Arrow
// C++ types, and finished columns as Arrow C++ arrays over the same memory.
#pragma once

#include <memory>
#include <string>

#include "array_data.h"

namespace arrow {
class Array;
class DataType;
}  // namespace arrow

// The Arrow type of a format the columns produce.
std::shared_ptr<arrow::DataType> arrow_type(const std::string &format);
// The format of the columns that hold a type's values; "" for a type no
// column builds.
std::string format_of(const arrow::DataType &type);
// The array over the column's own buffers, which it keeps alive.
std::shared_ptr<arrow::Array> arrow_array(const ArrayData &data);
