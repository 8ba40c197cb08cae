"""Firmware C code from a map: a header and a source file over the device
library, with a block per parameter, per set and per event.

Every block is written from its own parameter, set or event alone, in the
map's order, so that a change to one set leaves the text of the others as it
was and the diff of a regenerated file shows only what changed.

The state the functions keep is one context struct (c_state): in static
storage, or with ``context=True`` owned by the caller and passed first to
every function, for several devices or instances in one image.
"""

from __future__ import annotations

from dataclasses import dataclass
from fractions import Fraction

from ..mapfile import Duration, EventSpec, Member, Parameter, ParameterMap, SetSpec, map_hash
from .c_names import Names, check_prefix, member_name
from .c_physical import Physical, has_physical
from .c_state import STATIC_NAMES, shared_functions, state_types
from .c_stores import (
    C_TYPES,
    HELPERS,
    NEEDS,
    TABLE_SAMPLE_LIMIT,
    by_table,
    field_table,
    kind,
    sample_order,
    store_fields,
    stores,
    struct_size,
    table_fields,
    value_types,
)
from .c_text import WIDTH, comment, define, safe, signature
from .common import GenerateError, default_prefix, details, one_line, type_text, where

PAYLOAD_LIMIT = 0xFFFF
#: How often a set's identifier packet goes out again: a receiver that starts
#: listening late decodes its data packets after at most this long.
IDENTIFIER_PERIOD = Duration.parse("1 s")


def describe(name: str, item: Parameter | Member | EventSpec, value_type: str | tuple[Member, ...] | None) -> str:
    """rpm: u16, unit 1/min. Engine speed"""
    text = ", ".join([f"{name}: {type_text(value_type)}", *details(item)])
    return f"{text}. {one_line(item.description)}" if item.description else text


@dataclass(frozen=True)
class _Set:
    """A set's names, its parameters in the order they go on the wire, the
    order of its sample struct's fields, and how its values are stored."""

    declared: SetSpec
    upper: str
    function: str
    sample_type: str
    parameters: tuple[Parameter, ...]
    sample_fields: tuple[Parameter, ...]
    #: Its period in ticks, where the map gives the period and the tick, and
    #: how that reads.
    period: int | None
    period_note: str
    #: Stored by the loop over a field table rather than statement by statement.
    table: bool

    @property
    def payload(self) -> int:
        return sum(parameter.size for parameter in self.parameters)

    @property
    def member(self) -> str:
        """Its field in the context struct."""
        return member_name(self.declared.name)


@dataclass(frozen=True)
class _Event:
    declared: EventSpec
    upper: str
    id_macro: str
    function: str
    payload_type: str | None

    @property
    def member(self) -> str:
        return f"{self.declared.name}_sequence"


def ticks(period: Duration, tick: Duration) -> tuple[int, str]:
    """A period in whole ticks (at least one), and how it reads."""
    exact = Fraction(period.seconds) / tick.seconds
    whole = max(1, round(exact))
    note = f"{period.text}" if exact == whole else f"{period.text}, {float(exact):.6g} ticks rounded to {whole}"
    return whole, note


class _Generator:
    def __init__(self, parameter_map: ParameterMap, prefix: str, origin: str | None, context: bool) -> None:
        check_prefix(prefix)
        self.map = parameter_map
        self.prefix = prefix
        self.upper = prefix.upper()
        self.origin = origin
        self.context = context
        self.names = Names(origin)
        own = self.names.claim
        for name in STATIC_NAMES:
            own(name, "the generated source")
        self.guard = own(f"{self.upper}_GENERATED_H", "the header's include guard")
        self.init_function = own(f"{prefix}_init", "the map's init function")
        self.packet_size_max = own(f"{self.upper}_PACKET_SIZE_MAX", "the map's longest packet")
        self.hash_macro = own(f"{self.upper}_MAP_HASH", "the map's hash")
        self.set_state = own(f"{prefix}_set_state_t", "the state of a set")
        self.context_type = own(f"{prefix}_context_t", "the context struct")
        tick = parameter_map.tick
        # The identifier packets' period and the poll function need the tick.
        self.identifier_period = ticks(IDENTIFIER_PERIOD, tick) if tick else None
        self.timed = tick is not None and bool(parameter_map.sets)
        if self.timed:
            self.period_macro = own(f"{self.upper}_IDENTIFIER_PERIOD", "the identifier packets' period")
            self.poll_function = own(f"{prefix}_poll", "the map's poll function")
        self.keys = {parameter.id: f"parameters[{number}]" for number, parameter in enumerate(parameter_map.parameters)}
        self.id_macros: dict[int, str] = {}
        self.struct_types: dict[int, str] = {}
        self.physicals: dict[int, list[Physical]] = {}
        for parameter in parameter_map.parameters:
            key = self.keys[parameter.id]
            self.id_macros[parameter.id] = own(f"{self.upper}_PARAMETER_{parameter.name.upper()}", f"{key}.name")
            self.names.check_member(parameter.name, f"{key}.name")
            if isinstance(parameter.type, tuple):
                self.struct_types[parameter.id] = own(f"{prefix}_{parameter.name}_t", f"{key}.name")
                self.check_members(parameter.type, f"{key}.type")
            self.physicals[parameter.id] = self.physical(parameter, key)
        self.sets = [self.set(declared, f"sets[{number}]") for number, declared in enumerate(parameter_map.sets)]
        self.events = [
            self.event(declared, f"events[{number}]") for number, declared in enumerate(parameter_map.events)
        ]
        check_fields(
            origin,
            [(block.declared.name, f"sets[{number}].name") for number, block in enumerate(self.sets)]
            + [(event.member, f"events[{number}].name") for number, event in enumerate(self.events)],
            self.names,
        )

    def check_members(self, members: tuple[Member, ...], key: str) -> None:
        check_fields(
            self.origin, [(member.name, f"{key}[{number}].name") for number, member in enumerate(members)], self.names
        )

    def physical(self, parameter: Parameter, key: str) -> list[Physical]:
        found = []
        for number, column in enumerate(parameter.columns()):
            if has_physical(column):
                item = Physical.of(column, self.prefix, C_TYPES[column.type])
                what = f"{key}.name" if isinstance(parameter.type, str) else f"{key}.type[{number}].name"
                for name in item.macros() + item.functions():
                    self.names.claim(name, what)
                found.append(item)
        return found

    def members(self, declared: SetSpec) -> list[Parameter]:
        found = []
        for parameter_id in declared.parameters:
            parameter = self.map.parameter(parameter_id)
            assert parameter is not None  # load_map checked the set's ids
            found.append(parameter)
        return found

    def table_values(self, declared: SetSpec) -> int:
        """The values a set's table would hold: 0 where the table cannot
        tell their places in 16 bits."""
        placed = self.members(declared)
        if struct_size([parameter.type for parameter in sample_order(placed)]) > TABLE_SAMPLE_LIMIT:
            return 0
        return sum(len(value_types(parameter.type)) for parameter in placed)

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
        claim(f"{declared.name}_layout")
        placed = self.members(declared)
        check_fields(
            self.origin, [(parameter.name, f"{self.keys[parameter.id]}.name") for parameter in placed], self.names
        )
        payload = sum(parameter.size for parameter in placed)
        if payload > PAYLOAD_LIMIT:
            raise GenerateError(
                f"{where(self.origin, key)}: {declared.name} carries {payload} bytes of values, "
                f"more than the {PAYLOAD_LIMIT} of a data packet"
            )
        period, note = None, ""
        if declared.period is not None and self.map.tick is not None:
            period, note = ticks(declared.period, self.map.tick)
            if period > 0xFFFFFFFF:
                raise GenerateError(
                    f"{where(self.origin, key)}.period: {declared.period.text} is more ticks than the "
                    "device's 32-bit clock counts"
                )
            claim(f"{upper}_PERIOD")
            claim(f"{function}_due")
        table = by_table(self.table_values(declared))
        if table:
            claim(f"{declared.name}_fields")
        return _Set(
            declared,
            upper,
            function,
            claim(f"{function}_sample_t"),
            tuple(placed),
            tuple(sample_order(placed)),
            period,
            note,
            table,
        )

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
        option += " --context" if self.context else ""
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

    # What the functions take first: the caller's context, or nothing.

    def arguments(self, rest: list[str]) -> list[str]:
        return [f"{self.context_type} *context", *rest] if self.context else rest

    def state_of(self, member: str) -> str:
        """The address of a field of the context."""
        return f"&context->{member}" if self.context else f"&context.{member}"

    def context_check(self, failure: str, *also: str) -> list[str]:
        """Refuses a null context (and other null pointers) with failure."""
        nulls = (["context == NULL"] if self.context else []) + [f"{name} == NULL" for name in also]
        if not nulls:
            return []
        return [f"    if ({' || '.join(nulls)}) {{", f"        return {failure};", "    }"]

    def context_members(self) -> list[tuple[str, str]]:
        return [(self.set_state, block.member) for block in self.sets] + [
            ("uint16_t", event.member) for event in self.events
        ]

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
        lines += define(
            self.hash_macro,
            f"UINT64_C(0x{map_hash(self.map)})",
            "The map's content hash, as the first line of this file gives it: the decoder names it "
            "when the sets a device announces are not those of the map it was given.",
        )
        lines.append("")
        if self.timed:
            assert self.identifier_period is not None
            period, note = self.identifier_period
            lines += comment(
                f"How often every set's identifier packet goes out again, in ticks of the device clock: "
                f"{note}. The first goes out at once after init. Define it when compiling to choose "
                "another."
            )
            lines += [f"#ifndef {self.period_macro}", f"#define {self.period_macro} UINT32_C({period})", "#endif", ""]
        if self.context:
            lines += self.state_declarations() + [""]
        for parameter in self.map.parameters:
            lines += self.parameter_declaration(parameter) + [""]
        for block in self.sets:
            lines += self.set_declarations(block) + [""]
        for event in self.events:
            lines += self.event_declarations(event) + [""]
        lines += comment(
            "Sets up every set of the map, each as its init function does, and restarts the events' "
            "sequence numbers; returns 0, or the first failure as a negative "
            "stream_parameter_set_status_t."
        )
        lines += signature(f"stream_parameter_set_status_t {self.init_function}", self.arguments([]), ";") + [""]
        if self.timed:
            lines += comment(
                "Writes into buffer the next identifier packet that is due at now: every set's at once "
                f"after init, then every {self.period_macro} ticks. Returns its length, 0 when none is "
                "due, or a negative stream_packet_status_t (STREAM_PACKET_ERROR_INVALID before init); "
                "call it until it returns 0 or less, then send the data packets that are due."
            )
            lines += signature(
                f"int {self.poll_function}",
                self.arguments(["uint32_t now", "uint8_t *buffer", "size_t buffer_size"]),
                ";",
            )
            lines.append("")
        longest = self.longest_packet()
        if longest is not None:
            lines += comment("The longest packet of the map: a buffer of this size takes every packet.")
            lines += [f"#define {self.packet_size_max} {longest}", ""]
        lines += ["#ifdef __cplusplus", "}", "#endif", "", "#endif"]
        return "\n".join(lines) + "\n"

    def state_declarations(self) -> list[str]:
        note = (
            f"Everything the functions keep for one device or instance: each has its own, set up by "
            f"{self.init_function} before any other function is called with it."
            if self.context
            else "Everything the functions keep, in static storage."
        )
        return state_types(self.set_state, self.context_type, self.context_members(), note)

    def parameter_declaration(self, parameter: Parameter) -> list[str]:
        lines = comment(f"Parameter {describe(parameter.name, parameter, parameter.type)}")
        lines.append(f"#define {self.id_macros[parameter.id]} UINT32_C({parameter.id})")
        if isinstance(parameter.type, tuple):
            lines += ["typedef struct {", *self.struct_fields(parameter.type), f"}} {self.struct_types[parameter.id]};"]
        for item in self.physicals[parameter.id]:
            lines += [""] + item.declarations()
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
        declared, upper, function = block.declared, block.upper, block.function
        names = ", ".join(parameter.name for parameter in block.parameters)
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
        ]
        if block.period is not None:
            lines += define(
                f"{upper}_PERIOD", f"UINT32_C({block.period})", f"Its period in ticks: {block.period_note}."
            )
        lines.append("")
        reordered = block.sample_fields != block.parameters
        lines += comment(
            "One sample in the CPU's own types; the data packet stores each value little-endian"
            + (
                ". Its fields are ordered by alignment, largest first, which leaves no padding "
                "(the packet keeps the map's order)."
                if reordered
                else "."
            )
        )
        lines.append("typedef struct {")
        for parameter in block.sample_fields:
            field = C_TYPES[parameter.type] if isinstance(parameter.type, str) else self.struct_types[parameter.id]
            unit = f" /* {safe(parameter.unit)} */" if parameter.unit else ""
            lines.append(f"    {field} {member_name(parameter.name)};{unit}")
        lines += [f"}} {block.sample_type};", ""]
        lines += comment(
            "Sets the set up, without allocating, and starts its pacing and sequence numbers afresh: "
            "its identifier and data packets are due at once. Call it (or "
            f"{self.init_function}) before the set's other functions. Returns 0 or a negative "
            "stream_parameter_set_status_t."
        )
        lines += signature(f"stream_parameter_set_status_t {function}_init", self.arguments([]), ";") + [""]
        lines += comment(
            "Writes the identifier packet into buffer: at once on the first call after init, then "
            "when interval ticks have passed since the last one. Returns its length, 0 when it is not "
            "due, or a negative stream_packet_status_t; STREAM_PACKET_ERROR_INVALID before init."
        )
        lines += signature(f"int {function}_identifier_packet", self.arguments(_PACKET_PARAMETERS), ";") + [""]
        lines += comment(
            "Writes a data packet of the sample into buffer: at once on the first call after init, "
            "then when interval ticks have passed since the last one"
            + (f" ({upper}_PERIOD is the map's)" if block.period is not None else "")
            + ". Returns its length, 0 when it is not due, or a negative stream_packet_status_t; "
            "STREAM_PACKET_ERROR_INVALID before init."
        )
        lines += signature(
            f"int {function}_data_packet",
            self.arguments([f"const {block.sample_type} *sample", *_PACKET_PARAMETERS]),
            ";",
        )
        if block.period is not None:
            lines += [""] + comment(
                f"Whether the set's data packet is due at now with the map's period: at once after "
                f"init, then {upper}_PERIOD ticks after the last one. Take the sample only then."
            )
            lines += signature(f"bool {function}_due", self.arguments(["uint32_t now"]), ";")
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
            "Writes the event packet into buffer, with the event's next sequence number (0 after "
            "init). Returns its length or a negative stream_packet_status_t."
        )
        return lines + signature(f"int {event.function}", self.arguments(self.event_parameters(event)), ";")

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
        tables: set[int] = set()
        for block in self.sets:
            for parameter in block.parameters:
                kinds = value_types(parameter.type)
                if block.table:
                    tables.update(kind(value_type) for value_type in kinds)
                else:
                    used.update(kinds)
        for event in self.events:
            used.update(value_types(event.declared.type))
        lines: list[str] = []
        if "f32" in used or tables & {4}:
            lines.append('_Static_assert(sizeof(float) == 4, "f32 values are IEEE 754 single precision");')
        if "f64" in used or tables & {8}:
            lines.append('_Static_assert(sizeof(double) == 8, "f64 values are IEEE 754 double precision");')
        if lines:
            lines.append("")
        needed = {helper for value_type in used for helper in NEEDS.get(value_type, ())}
        if 8 in tables:
            needed.add("store_le64")
        for name, text in HELPERS.items():
            if name in needed:
                lines += text.splitlines() + [""]
        if tables:
            lines += field_table() + [""] + store_fields(tables) + [""]
        return lines

    def source(self) -> str:
        helpers = self.helpers()
        lines = self.banner() + [f'#include "{self.prefix}.h"', ""]
        if any("memcpy" in line for line in helpers):
            lines += ["#include <string.h>", ""]
        lines += helpers
        if not self.context and (self.sets or self.events):
            lines += self.state_declarations() + [""]
            lines += ["/* Zero until init: the sets are then empty, and refuse to send. */"]
            lines += [f"static {self.context_type} context;", ""]
        shared = shared_functions(
            self.set_state,
            sets=bool(self.sets),
            due=any(block.period is not None for block in self.sets),
            events=bool(self.events),
        )
        if shared:
            lines += shared + [""]
        for block in self.sets:
            lines += self.set_definitions(block) + [""]
        for event in self.events:
            lines += self.event_definition(event) + [""]
        lines += self.init_definition()
        if self.timed:
            lines += [""] + self.poll_definition()
        return "\n".join(lines) + "\n"

    def init_definition(self) -> list[str]:
        lines = signature(f"stream_parameter_set_status_t {self.init_function}", self.arguments([])) + ["{"]
        if self.sets:
            lines += ["    stream_parameter_set_status_t status;", ""]
        lines += self.context_check("STREAM_PARAM_SET_ERROR_INVALID")
        access = "context->" if self.context else "context."
        lines += [f"    {access}{event.member} = 0u;" for event in self.events]
        if not self.sets:
            return lines + ["    return STREAM_PARAM_SET_SUCCESS;", "}"]
        call = "(context)" if self.context else "()"
        first, *rest = self.sets
        lines.append(f"    status = {first.function}_init{call};")
        for block in rest:
            lines += [
                "    if (status == STREAM_PARAM_SET_SUCCESS) {",
                f"        status = {block.function}_init{call};",
                "    }",
            ]
        return lines + ["    return status;", "}"]

    def poll_definition(self) -> list[str]:
        lines = signature(
            f"int {self.poll_function}", self.arguments(["uint32_t now", "uint8_t *buffer", "size_t buffer_size"])
        )
        lines += ["{", "    int length;", ""]
        lines += self.context_check("STREAM_PACKET_ERROR_INVALID")
        for number, block in enumerate(self.sets):
            arguments = [self.state_of(block.member), f"{block.upper}_PARAMETER_COUNT", "buffer", "buffer_size"]
            arguments += ["now", self.period_macro]
            if number == 0:
                lines += signature("    length = announce", arguments, ";")
            else:
                lines += ["    if (length == 0) {", *signature("        length = announce", arguments, ";"), "    }"]
        return lines + ["    return length;", "}"]

    def set_definitions(self, block: _Set) -> list[str]:
        name, upper, function = block.declared.name, block.upper, block.function
        state = self.state_of(block.member)
        lines = comment(
            f"Set {name}: its parameters as the identifier packet announces them, in flash (the "
            "library reads this through the set's record)."
        )
        opening = f"static const stream_fixed_size_parameter_t {name}_layout[{upper}_PARAMETER_COUNT] = {{"
        if len(opening) > WIDTH:
            opening = opening.replace("_t ", "_t\n    ", 1)
        lines += [
            *opening.split("\n"),
            *(f"    {{{self.id_macros[parameter.id]}, {parameter.size}u, NULL}}," for parameter in block.parameters),
            "};",
            "",
        ]
        if block.table:
            lines += comment(f"The values of a {name} sample in the order they go out.")
            lines += [f"static const field_t {name}_fields[] = {{"]
            for item in table_fields(block.sample_type, list(block.parameters), self.struct_types):
                lines.append(f"    {{{item.offset}, {_kind_text(item.type)}}},")
            lines += ["};", ""]
        lines += signature(f"stream_parameter_set_status_t {function}_init", self.arguments([])) + ["{"]
        lines += self.context_check("STREAM_PARAM_SET_ERROR_INVALID")
        lines += [f"    return start({state}, {name}_layout, {upper}_PARAMETER_COUNT);", "}", ""]
        lines += signature(f"int {function}_identifier_packet", self.arguments(_PACKET_PARAMETERS)) + ["{"]
        lines += self.context_check("STREAM_PACKET_ERROR_INVALID")
        lines += signature(
            "    return announce",
            [state, f"{upper}_PARAMETER_COUNT", "buffer", "buffer_size", "timestamp", "interval"],
            ";",
        )
        lines += ["}", ""]
        lines += signature(
            f"int {function}_data_packet", self.arguments([f"const {block.sample_type} *sample", *_PACKET_PARAMETERS])
        )
        lines += ["{", "    int length;", ""]
        lines += self.context_check("STREAM_PACKET_ERROR_INVALID", "sample")
        lines += signature(
            "    length = begin_data",
            [state, f"{upper}_PARAMETER_COUNT", f"{upper}_DATA_PACKET_SIZE", "buffer", "buffer_size", "timestamp"]
            + ["interval"],
            ";",
        )
        lines.append("    if (length > 0) {")
        if block.table:
            lines += signature(
                "        store_fields",
                ["buffer + STREAM_PACKET_DATA_SIZE(0)", "sample", f"{name}_fields"]
                + [f"sizeof {name}_fields / sizeof {name}_fields[0]"],
                ";",
            )
        else:
            lines += ["        uint8_t *values = buffer + STREAM_PACKET_DATA_SIZE(0);", ""]
            offset = 0
            for parameter in block.parameters:
                value = f"sample->{member_name(parameter.name)}" + ("" if isinstance(parameter.type, str) else ".")
                lines += [f"        {statement}" for statement in stores(parameter.type, "values", offset, value)]
                offset += parameter.size
        lines += ["    }", "    return length;", "}"]
        if block.period is not None:
            lines += [""] + signature(f"bool {function}_due", self.arguments(["uint32_t now"])) + ["{"]
            guard = "context != NULL && " if self.context else ""
            lines += signature(
                f"    return {guard}due", [state, f"{upper}_PARAMETER_COUNT", "now", f"{upper}_PERIOD"], ";"
            )
            lines.append("}")
        return lines

    def event_definition(self, event: _Event) -> list[str]:
        declared = event.declared
        lines = signature(f"int {event.function}", self.arguments(self.event_parameters(event))) + ["{"]
        if declared.type is None:
            lines += [
                "    /* The library takes a payload address even for no bytes. */",
                "    static const uint8_t bytes[1] = {0};",
            ]
        else:
            lines.append(f"    uint8_t bytes[{declared.size}];")
        lines.append("")
        lines += self.context_check("STREAM_PACKET_ERROR_INVALID", *(["payload"] if event.payload_type else []))
        if event.payload_type is not None:
            assert isinstance(declared.type, tuple)
            lines += [f"    {statement}" for statement in stores(declared.type, "bytes", 0, "payload->")]
        elif declared.type is not None:
            lines += [f"    {statement}" for statement in stores(declared.type, "bytes", 0, "payload")]
        arguments = [self.state_of(event.member), event.id_macro, "bytes", f"{declared.size}u", "buffer"]
        lines += signature("    return send_event", [*arguments, "buffer_size", "timestamp"], ";")
        return [*lines, "}"]


_PACKET_PARAMETERS = ["uint8_t *buffer", "size_t buffer_size", "uint32_t timestamp", "uint32_t interval"]


def _kind_text(value_type: str) -> str:
    return "BOOL_KIND" if value_type == "bool" else f"{kind(value_type)}u"


def check_fields(origin: str | None, names: list[tuple[str, str]], registry: Names) -> None:
    """Checks the fields of one struct: no reserved name, and no two that
    become one field once keywords are renamed (short and short_)."""
    seen: dict[str, str] = {}
    for name, key in names:
        field = registry.check_member(name, key)
        if field in seen:
            raise GenerateError(f"{where(origin, key)}: the struct field {field} is also made by {seen[field]}")
        seen[field] = key


def generate_c(
    parameter_map: ParameterMap, prefix: str, *, origin: str | None = None, context: bool = False
) -> dict[str, str]:
    """The firmware files for a map: {"<prefix>.h": text, "<prefix>.c": text}.

    ``prefix`` starts every name the files define (vehicle_engine_init,
    VEHICLE_PARAMETER_RPM); ``origin`` names the map file in the files'
    banner and in errors; ``context`` keeps the state in a caller-owned
    ``<prefix>_context_t`` that every function takes first, rather than in
    static storage. Raises GenerateError for a map that C cannot express:
    names that become one C name, names C reserves or the device library
    uses, a set of more than 65535 bytes of values.
    """
    generator = _Generator(parameter_map, prefix, origin, context)
    return {f"{prefix}.h": generator.header(), f"{prefix}.c": generator.source()}
