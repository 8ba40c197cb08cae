"""The value types a parameter or struct member can declare: the one table
of their registry keys, sizes, and how Python's ``struct`` module and C spell
them. The engine's columns take the same keys from its own table
(src/kvar_stream_cpp/value_types.cpp); a test holds the two together."""

from __future__ import annotations

from dataclasses import dataclass


@dataclass(frozen=True)
class ValueType:
    key: str
    #: Bytes of one value in a payload.
    size: int
    #: The ``struct`` format of one value (read little-endian, with ``<``).
    struct_format: str
    c_type: str


#: By registry key, in the order maps and messages list them.
VALUE_TYPES = {
    kind.key: kind
    for kind in (
        ValueType("i8", 1, "b", "int8_t"),
        ValueType("u8", 1, "B", "uint8_t"),
        ValueType("i16", 2, "h", "int16_t"),
        ValueType("u16", 2, "H", "uint16_t"),
        ValueType("i32", 4, "i", "int32_t"),
        ValueType("u32", 4, "I", "uint32_t"),
        ValueType("f32", 4, "f", "float"),
        ValueType("i64", 8, "q", "int64_t"),
        ValueType("u64", 8, "Q", "uint64_t"),
        ValueType("f64", 8, "d", "double"),
        ValueType("bool", 1, "?", "bool"),
        ValueType("char", 1, "c", "char"),
    )
}
