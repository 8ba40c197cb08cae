#include "value_types.h"

namespace {

// A char is one byte, read as Latin-1 into a UTF-8 string; an undeclared
// type has no bytes and becomes a column of nulls.
constexpr ValueType table[] = {
    {"i8", "i8", 1, "c"},        {"u8", "u8", 1, "C"},     {"i16", "i16", 2, "s"},
    {"u16", "u16", 2, "S"},      {"i32", "i32", 4, "i"},   {"u32", "u32", 4, "I"},
    {"f32", "f32", 4, "f"},      {"i64", "i64", 8, "l"},   {"u64", "u64", 8, "L"},
    {"f64", "f64", 8, "g"},      {"bool", "bool", 1, "b"}, {"char", "char", 1, "u"},
    {"unknown", "null", 0, "n"},
};

}  // namespace

const ValueType *find_value_type(const std::string &key) {
  for (const ValueType &type : table) {
    if (key == type.key) {
      return &type;
    }
  }
  return nullptr;
}

const ValueType *value_types(size_t &count) {
  count = sizeof table / sizeof table[0];
  return table;
}
