"""How the values of a sample or an event go into a packet: every value
little-endian, floats as the bits of their IEEE 754 form, so that big- and
little-endian devices send the same bytes.

A set's values are stored by statements of their own, or by a loop over a
const table of the fields (their place in the sample and their size) where
that takes less code: a value written out costs about 14 bytes of code, an
entry of the table 4, but the loop itself about 120, once per file. Each set
decides alone, as if it paid for the loop, so that a change to one set never
changes the code of another.
The sample struct keeps the map's order unless that order leaves padding,
and is then ordered by alignment, largest first.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

from ..mapfile import TYPE_SIZES, Member, Parameter
from ..value_types import VALUE_TYPES
from .c_names import member_name

C_TYPES = {key: kind.c_type for key, kind in VALUE_TYPES.items()}

#: Bytes of code, measured on Cortex-M0+ with -Os (the M4's are close): a
#: value stored by a statement of its own or by an entry of a field table, a
#: set's call of the table loop, and the loop.
STATEMENT_BYTES = 14
ENTRY_BYTES = 4
CALL_BYTES = 24
LOOP_BYTES = 120
#: The table holds a value's place in the sample in 16 bits.
TABLE_SAMPLE_LIMIT = 0xFFFF
#: The kind of a bool in a field table; other kinds are sizes in bytes.
BOOL_KIND = 0

HELPERS = {
    "store_le64": """\
/* The library stores 16- and 32-bit values; a 64-bit value goes as its two
 * halves, the low half first. */
static void store_le64(uint8_t *bytes, uint64_t value)
{
    stream_packet_store_le32(bytes, (uint32_t)value);
    stream_packet_store_le32(bytes + 4, (uint32_t)(value >> 32));
}
""",
    "float_bits": """\
/* A float goes out as the bits of its IEEE 754 form. Floats and integers share
 * the CPU's byte order, so the bits take the same little-endian store as an
 * integer's. */
static uint32_t float_bits(float value)
{
    uint32_t bits;

    memcpy(&bits, &value, sizeof bits);
    return bits;
}
""",
    "double_bits": """\
static uint64_t double_bits(double value)
{
    uint64_t bits;

    memcpy(&bits, &value, sizeof bits);
    return bits;
}
""",
}

#: The helpers each value type needs when stored by statements.
NEEDS = {"i64": ("store_le64",), "u64": ("store_le64",), "f32": ("float_bits",), "f64": ("store_le64", "double_bits")}


def store(value_type: str, target: str, offset: int, value: str) -> str:
    """The statement that stores one value little-endian at target + offset."""
    at = f"{target} + {offset}"
    match value_type:
        case "u8":
            return f"{target}[{offset}] = {value};"
        case "i8" | "char":
            return f"{target}[{offset}] = (uint8_t){value};"
        case "bool":
            return f"{target}[{offset}] = (uint8_t)({value} ? 1u : 0u);"
        case "u16":
            return f"stream_packet_store_le16({at}, {value});"
        case "i16":
            return f"stream_packet_store_le16({at}, (uint16_t){value});"
        case "u32":
            return f"stream_packet_store_le32({at}, {value});"
        case "i32":
            return f"stream_packet_store_le32({at}, (uint32_t){value});"
        case "u64":
            return f"store_le64({at}, {value});"
        case "i64":
            return f"store_le64({at}, (uint64_t){value});"
        case "f32":
            return f"stream_packet_store_le32({at}, float_bits({value}));"
        case "f64":
            return f"store_le64({at}, double_bits({value}));"
    raise AssertionError(f"no store for {value_type}")


def stores(value_type: str | tuple[Member, ...], target: str, offset: int, value: str) -> list[str]:
    """The statements for a value of a registry type, or for a struct's
    members in order; for a struct, value is what comes before a member's
    name (sample->accel., payload->)."""
    if isinstance(value_type, str):
        return [store(value_type, target, offset, value)]
    lines = []
    for member in value_type:
        lines.append(store(member.type, target, offset, f"{value}{member_name(member.name)}"))
        offset += TYPE_SIZES[member.type]
    return lines


def value_types(value_type: str | tuple[Member, ...] | None) -> list[str]:
    if value_type is None:
        return []
    if isinstance(value_type, str):
        return [value_type]
    return [member.type for member in value_type]


def kind(value_type: str) -> int:
    """A value's kind in a field table."""
    return BOOL_KIND if value_type == "bool" else TYPE_SIZES[value_type]


def store_fields(kinds: set[int]) -> list[str]:
    """The loop that stores a sample's values as its field table describes
    them, with a case for each kind that some table holds."""
    cases = {
        BOOL_KIND: ("bool flag;", "*values = (uint8_t)(flag ? 1u : 0u);"),
        1: ("uint8_t byte;", "*values = byte;"),
        2: ("uint16_t word;", "stream_packet_store_le16(values, word);"),
        4: ("uint32_t word;", "stream_packet_store_le32(values, word);"),
        8: ("uint64_t word;", "store_le64(values, word);"),
    }
    lines = [
        "/* Stores the values of a sample one after the other, little-endian, as its",
        " * field table describes them; a float's bits go as an integer's. */",
        "static void store_fields(uint8_t *values, const void *sample, const field_t *fields, size_t count)",
        "{",
        "    const uint8_t *base = (const uint8_t *)sample;",
        "    size_t i;",
        "",
        "    for (i = 0; i < count; ++i) {",
        "        const uint8_t *from = base + fields[i].offset;",
        "",
        "        switch (fields[i].kind) {",
    ]
    for number in sorted(kinds):
        declaration, statement = cases[number]
        variable = declaration.split()[-1].rstrip(";")
        size = 1 if number == BOOL_KIND else number
        lines += [
            f"        case {'BOOL_KIND' if number == BOOL_KIND else f'{number}u'}: {{",
            f"            {declaration}",
            "",
            f"            memcpy(&{variable}, from, sizeof {variable});",
            f"            {statement}",
            f"            values += {size};",
            "            break;",
            "        }",
        ]
    return [*lines, "        }", "    }", "}"]


def field_table() -> list[str]:
    """The type of a field table's entries and the kind of a bool."""
    return [
        "/* One value of a sample: where it lies in the sample struct, and its kind (its",
        " * size in bytes, or BOOL_KIND for a bool, whose size is the compiler's). */",
        "typedef struct {",
        "    uint16_t offset;",
        "    uint8_t kind;",
        "} field_t;",
        "",
        f"#define BOOL_KIND {BOOL_KIND}u",
    ]


@dataclass(frozen=True)
class Field:
    """A value of a sample in a field table: the expression of its place in
    the sample struct and its value type."""

    offset: str
    type: str


def table_fields(sample_type: str, parameters: list[Parameter], struct_types: dict[int, str]) -> list[Field]:
    """A sample's values in the order they go on the wire."""
    found = []
    for parameter in parameters:
        place = f"offsetof({sample_type}, {member_name(parameter.name)})"
        if isinstance(parameter.type, str):
            found.append(Field(place, parameter.type))
            continue
        for member in parameter.type:
            inner = f"offsetof({struct_types[parameter.id]}, {member_name(member.name)})"
            found.append(Field(f"{place} + {inner}", member.type))
    return found


def by_table(values: int) -> bool:
    """Whether a set of this many values is stored by the table loop: when
    the table saves more than the loop costs."""
    return (STATEMENT_BYTES - ENTRY_BYTES) * values - CALL_BYTES > LOOP_BYTES


def alignment(value_type: str | tuple[Member, ...]) -> int:
    """A value's alignment where types align to their size, as on the
    targets firmware is built for."""
    return max(TYPE_SIZES[item] for item in value_types(value_type))


def struct_size(items: Sequence[str | tuple[Member, ...]]) -> int:
    """The size of a struct of these members with natural alignment."""
    size, widest = 0, 1
    for item in items:
        align = alignment(item)
        own = struct_size(value_types(item)) if isinstance(item, tuple) else TYPE_SIZES[item]
        size = -(-size // align) * align + own
        widest = max(widest, align)
    return -(-size // widest) * widest


def sample_order(parameters: list[Parameter]) -> list[Parameter]:
    """The sample struct's fields: the map's order, or by alignment (largest
    first, the map's order among equals) when that makes the struct smaller."""
    ordered = sorted(parameters, key=lambda parameter: -alignment(parameter.type))
    before = struct_size([parameter.type for parameter in parameters])
    after = struct_size([parameter.type for parameter in ordered])
    return ordered if after < before else parameters
