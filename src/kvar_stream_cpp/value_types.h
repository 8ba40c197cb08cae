// The value types a parameter can declare: the one table of their names,
// sizes and column types, shared by the module's type descriptors and the
// engine's columns.
#pragma once

#include <cstddef>
#include <string>

struct ValueType {
  const char *key;     // as a map and the module name it: "u16", "unknown", ...
  const char *name;    // the descriptor's name (differs only for "unknown")
  size_t size;         // bytes of one value in a payload
  const char *format;  // the column's type, as an Arrow C data interface format
};

// The type registered under key, or nullptr.
const ValueType *find_value_type(const std::string &key);
// Every type, in the order of the table; count() of them.
const ValueType *value_types(size_t &count);
