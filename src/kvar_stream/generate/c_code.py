"""Firmware C code from a map: a header and a source file over the device
library, with a block per parameter, per set and per event.

Every block is written from its own parameter, set or event alone, in the
map's order, so that a change to one set leaves the text of the others as it
was and the diff of a regenerated file shows only what changed.
"""

from __future__ import annotations

from dataclasses import dataclass

from ..mapfile import TYPE_SIZES, EventSpec, Member, Parameter, ParameterMap, SetSpec
from .c_names import Names, check_prefix, member_name
from .common import GenerateError, default_prefix, details, map_hash, one_line, type_text, where

C_TYPES = {
    "i8": "int8_t",
    "u8": "uint8_t",
    "i16": "int16_t",
    "u16": "uint16_t",
    "i32": "int32_t",
    "u32": "uint32_t",
    "i64": "int64_t",
    "u64": "uint64_t",
    "f32": "float",
    "f64": "double",
    "bool": "bool",
    "char": "char",
}

#: The device library's functions that the generated code calls.
LIBRARY_NAMES = (
    "stream_parameter_set_init",
    "stream_parameter_set_add",
    "stream_packet_create_identifier",
    "stream_packet_create_data",
    "stream_packet_create_event",
    "stream_packet_store_le16",
    "stream_packet_store_le32",
)

PAYLOAD_LIMIT = 0xFFFF
WIDTH = 100

_HELPERS = {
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

#: The helpers each value type needs.
_NEEDS = {"i64": ("store_le64",), "u64": ("store_le64",), "f32": ("float_bits",), "f64": ("store_le64", "double_bits")}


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


def safe(text: str) -> str:
    """Map text for a C comment: on one line, and unable to end the comment."""
    return one_line(text).replace("*/", "* /")


def comment(text: str) -> list[str]:
    """A block comment of one or more lines, wrapped before WIDTH columns."""
    text = safe(text)
    if len(text) + 6 <= WIDTH:
        return [f"/* {text} */"]
    lines, line = [], ""
    for word in text.split(" "):
        if line and len(line) + len(word) + 4 > WIDTH:
            lines.append(line)
            line = word
        else:
            line = f"{line} {word}" if line else word
    return ["/*"] + [f" * {item}" for item in lines + [line]] + [" */"]


def signature(head: str, parameters: list[str], end: str = "") -> list[str]:
    """head(parameters)end, the parameters wrapped under the first one."""
    lines, line = [], f"{head}("
    indent = " " * len(line)
    for number, parameter in enumerate(parameters):
        text = parameter + (", " if number < len(parameters) - 1 else ")" + end)
        if line.strip() and not line.endswith("(") and len(line) + len(text.rstrip()) > WIDTH:
            lines.append(line.rstrip())
            line = indent
        line += text
    if not parameters:
        line += "void)" + end
    return lines + [line]


def describe(name: str, item: Parameter | Member | EventSpec, value_type: str | tuple[Member, ...] | None) -> str:
    """rpm: u16, unit 1/min. Engine speed"""
    text = ", ".join([f"{name}: {type_text(value_type)}", *details(item)])
    return f"{text}. {one_line(item.description)}" if item.description else text


@dataclass(frozen=True)
class _Set:
    """A set's names and its parameters with their offsets in the payload."""

    declared: SetSpec
    upper: str
    function: str
    sample_type: str
    parameters: tuple[tuple[Parameter, int], ...]

    @property
    def payload(self) -> int:
        return sum(parameter.size for parameter, _ in self.parameters)

    @property
    def static(self) -> str:
        return self.declared.name


@dataclass(frozen=True)
class _Event:
    declared: EventSpec
    upper: str
    id_macro: str
    function: str
    payload_type: str | None

    @property
    def static(self) -> str:
        return self.declared.name


class _Generator:
    def __init__(self, parameter_map: ParameterMap, prefix: str, origin: str | None) -> None:
        check_prefix(prefix)
        self.map = parameter_map
        self.prefix = prefix
        self.upper = prefix.upper()
        self.origin = origin
        self.names = Names(origin)
        for name in LIBRARY_NAMES:
            self.names.claim(name, "the device library")
        self.guard = self.names.claim(f"{self.upper}_GENERATED_H", "the header's include guard")
        self.init_function = self.names.claim(f"{prefix}_init", "the map's init function")
        self.packet_size_max = self.names.claim(f"{self.upper}_PACKET_SIZE_MAX", "the map's longest packet")
        self.keys = {parameter.id: f"parameters[{number}]" for number, parameter in enumerate(parameter_map.parameters)}
        self.id_macros: dict[int, str] = {}
        self.struct_types: dict[int, str] = {}
        for parameter in parameter_map.parameters:
            key = self.keys[parameter.id]
            self.id_macros[parameter.id] = self.names.claim(
                f"{self.upper}_PARAMETER_{parameter.name.upper()}", f"{key}.name"
            )
            self.names.check_member(parameter.name, f"{key}.name")
            if isinstance(parameter.type, tuple):
                self.struct_types[parameter.id] = self.names.claim(f"{prefix}_{parameter.name}_t", f"{key}.name")
                self.check_members(parameter.type, f"{key}.type")
        self.sets = [self.set(declared, f"sets[{number}]") for number, declared in enumerate(parameter_map.sets)]
        self.events = [
            self.event(declared, f"events[{number}]") for number, declared in enumerate(parameter_map.events)
        ]

    def check_members(self, members: tuple[Member, ...], key: str) -> None:
        fields(
            self.origin, [(member.name, f"{key}[{number}].name") for number, member in enumerate(members)], self.names
        )

    def set(self, declared: SetSpec, key: str) -> _Set:
        def claim(name: str) -> str:
            return self.names.claim(name, f"{key}.name")

        upper = f"{self.upper}_{declared.name.upper()}"
        function = f"{self.prefix}_{declared.name}"
        claim(f"{self.upper}_SET_{declared.name.upper()}")
        for suffix in ("PARAMETER_COUNT", "PAYLOAD_SIZE", "IDENTIFIER_PACKET_SIZE", "DATA_PACKET_SIZE"):
            claim(f"{upper}_{suffix}")
        for suffix in ("init", "identifier_packet", "data_packet"):
            claim(f"{function}_{suffix}")
        for suffix in ("values", "entries", "set", "layout"):
            claim(f"{declared.name}_{suffix}")
        placed, offset = [], 0
        for parameter_id in declared.parameters:
            parameter = self.map.parameter(parameter_id)
            assert parameter is not None  # load_map checked the set's ids
            placed.append((parameter, offset))
            offset += parameter.size
        fields(
            self.origin, [(parameter.name, f"{self.keys[parameter.id]}.name") for parameter, _ in placed], self.names
        )
        if offset > PAYLOAD_LIMIT:
            raise GenerateError(
                f"{where(self.origin, key)}: {declared.name} carries {offset} bytes of values, "
                f"more than the {PAYLOAD_LIMIT} of a data packet"
            )
        return _Set(declared, upper, function, claim(f"{function}_sample_t"), tuple(placed))

    def event(self, declared: EventSpec, key: str) -> _Event:
        def claim(name: str) -> str:
            return self.names.claim(name, f"{key}.name")

        if declared.size > PAYLOAD_LIMIT:
            raise GenerateError(
                f"{where(self.origin, key)}: {declared.name} carries {declared.size} bytes of payload, "
                f"more than the {PAYLOAD_LIMIT} of an event packet"
            )
        upper = f"{self.upper}_{declared.name.upper()}"
        claim(f"{upper}_EVENT_PACKET_SIZE")
        claim(f"{declared.name}_sequence")
        payload_type = None
        if isinstance(declared.type, tuple):
            self.check_members(declared.type, f"{key}.type")
            payload_type = claim(f"{self.prefix}_{declared.name}_payload_t")
        return _Event(
            declared,
            upper,
            claim(f"{self.upper}_EVENT_{declared.name.upper()}"),
            claim(f"{self.prefix}_{declared.name}_event"),
            payload_type,
        )

    def banner(self) -> list[str]:
        source = safe(self.origin or "a parameter map")
        option = "" if self.origin and self.prefix == default_prefix(self.origin) else f" --prefix {self.prefix}"
        lines = [
            "/*",
            f" * Generated by kvar-stream generate c from {source} (map hash {map_hash(self.map)});",
            " * do not edit. Regenerate with:",
            f" *   kvar-stream generate c {source}{option} -o DIR",
        ]
        about = ([f"Device: {safe(self.map.device)}."] if self.map.device else []) + (
            [f"Clock tick: {self.map.tick.text}."] if self.map.tick else []
        )
        if about:
            lines += [" *", f" * {' '.join(about)}"]
        return lines + [" */"]

    # The header.

    def header(self) -> str:
        lines = self.banner() + [
            f"#ifndef {self.guard}",
            f"#define {self.guard}",
            "",
            "#include <stdbool.h>",
            "#include <stddef.h>",
            "#include <stdint.h>",
            "",
            '#include "stream_packet.h"',
            "",
            "#ifdef __cplusplus",
            'extern "C" {',
            "#endif",
            "",
        ]
        for parameter in self.map.parameters:
            lines += self.parameter_declaration(parameter) + [""]
        for block in self.sets:
            lines += self.set_declarations(block) + [""]
        for event in self.events:
            lines += self.event_declarations(event) + [""]
        lines += comment(
            "Sets up every set of the map, each as its init function does; returns 0, or the "
            "first failure as a negative stream_parameter_set_status_t."
        )
        lines += signature(f"stream_parameter_set_status_t {self.init_function}", [], ";") + [""]
        longest = self.longest_packet()
        if longest is not None:
            lines += comment("The longest packet of the map: a buffer of this size takes every packet.")
            lines += [f"#define {self.packet_size_max} {longest}", ""]
        lines += ["#ifdef __cplusplus", "}", "#endif", "", "#endif"]
        return "\n".join(lines) + "\n"

    def parameter_declaration(self, parameter: Parameter) -> list[str]:
        lines = comment(f"Parameter {describe(parameter.name, parameter, parameter.type)}")
        lines.append(f"#define {self.id_macros[parameter.id]} UINT32_C({parameter.id})")
        if isinstance(parameter.type, tuple):
            lines += ["typedef struct {", *self.struct_fields(parameter.type), f"}} {self.struct_types[parameter.id]};"]
        return lines

    def struct_fields(self, members: tuple[Member, ...]) -> list[str]:
        lines = []
        for member in members:
            note = ", ".join(details(member) + ([one_line(member.description)] if member.description else []))
            lines.append(
                f"    {C_TYPES[member.type]} {member_name(member.name)};" + (f" /* {safe(note)} */" if note else "")
            )
        return lines

    def set_declarations(self, block: _Set) -> list[str]:
        declared, upper = block.declared, block.upper
        names = ", ".join(parameter.name for parameter, _ in block.parameters)
        period = f", every {declared.period.text}" if declared.period else ""
        lines = comment(
            f"Set {declared.name}: {names} ({block.payload} bytes of values{period}). Its identifier is "
            "the CRC-16 of its parameter ids, as the device library computes it."
        )
        lines += [
            f"#define {self.upper}_SET_{declared.name.upper()} UINT16_C(0x{declared.identifier:04X})",
            f"#define {upper}_PARAMETER_COUNT {len(block.parameters)}u",
            f"#define {upper}_PAYLOAD_SIZE {block.payload}u",
            f"#define {upper}_IDENTIFIER_PACKET_SIZE \\",
            f"    STREAM_PACKET_IDENTIFIER_SIZE({upper}_PARAMETER_COUNT)",
            f"#define {upper}_DATA_PACKET_SIZE \\",
            f"    STREAM_PACKET_DATA_SIZE({upper}_PAYLOAD_SIZE)",
            "",
        ]
        lines += comment("One sample in the CPU's own types; the data packet stores each value little-endian.")
        lines.append("typedef struct {")
        for parameter, _ in block.parameters:
            field = C_TYPES[parameter.type] if isinstance(parameter.type, str) else self.struct_types[parameter.id]
            unit = f" /* {safe(parameter.unit)} */" if parameter.unit else ""
            lines.append(f"    {field} {member_name(parameter.name)};{unit}")
        lines += [f"}} {block.sample_type};", ""]
        lines += comment(
            "Sets the set up over its static storage, without allocating, and starts its pacing "
            "and sequence numbers afresh; call it before the other two. Returns 0 or a negative "
            "stream_parameter_set_status_t."
        )
        lines += signature(f"stream_parameter_set_status_t {block.function}_init", [], ";") + [""]
        lines += comment(
            "Writes the identifier packet into buffer when interval has passed since the last one "
            "(0: at once). Returns its length, 0 when it is not due, or a negative "
            "stream_packet_status_t; STREAM_PACKET_ERROR_INVALID before init."
        )
        lines += signature(f"int {block.function}_identifier_packet", _PACKET_PARAMETERS, ";") + [""]
        lines += comment(
            "Stores the sample and writes a data packet of it into buffer when interval has passed "
            "since the last one. Returns its length, 0 when it is not due, or a negative "
            "stream_packet_status_t."
        )
        lines += signature(
            f"int {block.function}_data_packet", [f"const {block.sample_type} *sample", *_PACKET_PARAMETERS], ";"
        )
        return lines

    def event_declarations(self, event: _Event) -> list[str]:
        declared = event.declared
        lines = comment(f"Event {describe(declared.name, declared, declared.type)}")
        lines += [
            f"#define {event.id_macro} UINT16_C({declared.id})",
            f"#define {event.upper}_EVENT_PACKET_SIZE STREAM_PACKET_EVENT_SIZE({declared.size}u)",
        ]
        if event.payload_type is not None:
            assert isinstance(declared.type, tuple)
            lines += ["typedef struct {", *self.struct_fields(declared.type), f"}} {event.payload_type};"]
        lines += [""] + comment(
            "Writes the event packet into buffer, with the event's next sequence number. "
            "Returns its length or a negative stream_packet_status_t."
        )
        return lines + signature(f"int {event.function}", self.event_parameters(event), ";")

    def event_parameters(self, event: _Event) -> list[str]:
        rest = ["uint8_t *buffer", "size_t buffer_size", "uint32_t timestamp"]
        if event.payload_type is not None:
            return [f"const {event.payload_type} *payload", *rest]
        if isinstance(event.declared.type, str):
            return [f"{C_TYPES[event.declared.type]} payload", *rest]
        return rest

    def longest_packet(self) -> str | None:
        """The size macro of the longest identifier, data or event packet."""
        candidates: list[tuple[int, str]] = []
        for block in self.sets:
            candidates.append((8 + 6 * len(block.parameters), f"{block.upper}_IDENTIFIER_PACKET_SIZE"))
            candidates.append((10 + block.payload, f"{block.upper}_DATA_PACKET_SIZE"))
        for event in self.events:
            candidates.append((10 + event.declared.size, f"{event.upper}_EVENT_PACKET_SIZE"))
        return max(candidates, key=lambda candidate: candidate[0])[1] if candidates else None

    # The source.

    def helpers(self) -> list[str]:
        used: set[str] = set()
        for block in self.sets:
            for parameter, _ in block.parameters:
                used.update(_value_types(parameter.type))
        for event in self.events:
            used.update(_value_types(event.declared.type))
        lines: list[str] = []
        if "f32" in used:
            lines.append('_Static_assert(sizeof(float) == 4, "f32 values are IEEE 754 single precision");')
        if "f64" in used:
            lines.append('_Static_assert(sizeof(double) == 8, "f64 values are IEEE 754 double precision");')
        if lines:
            lines.append("")
        needed = {helper for value_type in used for helper in _NEEDS.get(value_type, ())}
        for name, text in _HELPERS.items():
            if name in needed:
                lines += text.splitlines() + [""]
        return lines

    def source(self) -> str:
        helpers = self.helpers()
        lines = self.banner() + [f'#include "{self.prefix}.h"', ""]
        if any("memcpy" in line for line in helpers):
            lines += ["#include <string.h>", ""]
        lines += helpers
        for block in self.sets:
            lines += self.set_definitions(block) + [""]
        for event in self.events:
            lines += self.event_definition(event) + [""]
        lines += signature(f"stream_parameter_set_status_t {self.init_function}", []) + ["{"]
        if self.sets:
            first, *rest = self.sets
            lines += [f"    stream_parameter_set_status_t status = {first.function}_init();", ""]
            for block in rest:
                lines += [
                    "    if (status == STREAM_PARAM_SET_SUCCESS) {",
                    f"        status = {block.function}_init();",
                    "    }",
                ]
            lines.append("    return status;")
        else:
            lines.append("    return STREAM_PARAM_SET_SUCCESS;")
        return "\n".join(lines + ["}"]) + "\n"

    def set_definitions(self, block: _Set) -> list[str]:
        name, upper, function = block.static, block.upper, block.function
        lines = comment(
            f"Set {block.declared.name}: its values as they go on the wire, its entries and the set "
            "itself, all in static storage."
        )
        lines += [
            f"static uint8_t {name}_values[{upper}_PAYLOAD_SIZE];",
            f"static stream_fixed_size_parameter_t {name}_entries[{upper}_PARAMETER_COUNT];",
            f"static stream_parameter_set_t {name}_set;",
            f"static const stream_fixed_size_parameter_t {name}_layout[{upper}_PARAMETER_COUNT] = {{",
            *(
                f"    {{{self.id_macros[parameter.id]}, {parameter.size}u, {name}_values + {offset}}},"
                for parameter, offset in block.parameters
            ),
            "};",
            "",
        ]
        lines += signature(f"stream_parameter_set_status_t {function}_init", []) + [
            "{",
            "    stream_parameter_set_status_t status =",
            f"        stream_parameter_set_init(&{name}_set, {name}_entries, {upper}_PARAMETER_COUNT);",
            "    size_t i;",
            "",
            f"    for (i = 0; status == STREAM_PARAM_SET_SUCCESS && i < {upper}_PARAMETER_COUNT; ++i) {{",
            f"        status = stream_parameter_set_add(&{name}_set, {name}_layout[i]);",
            "    }",
            "    return status;",
            "}",
            "",
        ]
        not_ready = f"{name}_set.parameter_count != {upper}_PARAMETER_COUNT"
        lines += signature(f"int {function}_identifier_packet", _PACKET_PARAMETERS) + [
            "{",
            "    /* Before init the set is empty, and would be announced as such. */",
            f"    if ({not_ready}) {{",
            "        return STREAM_PACKET_ERROR_INVALID;",
            "    }",
            f"    return stream_packet_create_identifier(&{name}_set, buffer, buffer_size, timestamp, interval);",
            "}",
            "",
        ]
        lines += signature(f"int {function}_data_packet", [f"const {block.sample_type} *sample", *_PACKET_PARAMETERS])
        lines += [
            "{",
            f"    if (sample == NULL || {not_ready}) {{",
            "        return STREAM_PACKET_ERROR_INVALID;",
            "    }",
        ]
        for parameter, offset in block.parameters:
            value = f"sample->{member_name(parameter.name)}" + ("" if isinstance(parameter.type, str) else ".")
            lines += [f"    {statement}" for statement in stores(parameter.type, f"{name}_values", offset, value)]
        lines += [f"    return stream_packet_create_data(&{name}_set, buffer, buffer_size, timestamp, interval);", "}"]
        return lines

    def event_definition(self, event: _Event) -> list[str]:
        declared, name = event.declared, event.static
        lines = [f"static uint16_t {name}_sequence;", ""]
        lines += signature(f"int {event.function}", self.event_parameters(event)) + ["{"]
        if declared.type is None:
            lines += [
                "    /* The library takes a payload address even for no bytes. */",
                "    static const uint8_t bytes[1] = {0};",
            ]
        else:
            lines.append(f"    uint8_t bytes[{declared.size}];")
        lines += [
            f"    const stream_event_t event = {{.event_id = {event.id_macro},",
            f"                                  .event_sequence = {name}_sequence,",
            "                                  .timestamp = timestamp,",
            "                                  .event_data = bytes,",
            f"                                  .event_size = {declared.size}u}};",
            "    int length;",
            "",
        ]
        if event.payload_type is not None:
            assert isinstance(declared.type, tuple)
            lines += ["    if (payload == NULL) {", "        return STREAM_PACKET_ERROR_INVALID;", "    }"]
            lines += [f"    {statement}" for statement in stores(declared.type, "bytes", 0, "payload->")]
        elif declared.type is not None:
            lines += [f"    {statement}" for statement in stores(declared.type, "bytes", 0, "payload")]
        lines += [
            "    length = stream_packet_create_event(buffer, buffer_size, event);",
            "    if (length > 0) {",
            f"        {name}_sequence++;",
            "    }",
            "    return length;",
            "}",
        ]
        return lines


_PACKET_PARAMETERS = ["uint8_t *buffer", "size_t buffer_size", "uint32_t timestamp", "uint32_t interval"]


def fields(origin: str | None, names: list[tuple[str, str]], registry: Names) -> None:
    """Checks the fields of one struct: no reserved name, and no two that
    become one field once keywords are renamed (short and short_)."""
    seen: dict[str, str] = {}
    for name, key in names:
        field = registry.check_member(name, key)
        if field in seen:
            raise GenerateError(f"{where(origin, key)}: the struct field {field} is also made by {seen[field]}")
        seen[field] = key


def _value_types(value_type: str | tuple[Member, ...] | None) -> list[str]:
    if value_type is None:
        return []
    if isinstance(value_type, str):
        return [value_type]
    return [member.type for member in value_type]


def generate_c(parameter_map: ParameterMap, prefix: str, *, origin: str | None = None) -> dict[str, str]:
    """The firmware files for a map: {"<prefix>.h": text, "<prefix>.c": text}.

    ``prefix`` starts every name the files define (vehicle_engine_init,
    VEHICLE_PARAMETER_RPM); ``origin`` names the map file in the files'
    banner and in errors. Raises GenerateError for a map that C cannot
    express: names that become one C name, names C reserves, a set of more
    than 65535 bytes of values.
    """
    generator = _Generator(parameter_map, prefix, origin)
    return {f"{prefix}.h": generator.header(), f"{prefix}.c": generator.source()}
