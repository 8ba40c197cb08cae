"""A loopback program for the C code that kvar-stream generate c writes from
a map, and the check of what kvar-stream decode makes of its capture.

The program does this for one device, or with --context for two devices in
one image, step by step in turn (the second sends from port 5006):

1. init, then every set's identifier packet (due at once after init, though
   its interval has not passed), its sample struct filled with chosen values
   (the extremes of every type, special floats, then pseudo-random values),
   then, for sets with physical values, samples made by the generated
   setters from physical values at, inside and beyond the ends of each
   column's range, every getter checked against the value set;
2. every event twice; init again, and every event once more (its sequence
   number starts again at 0);
3. where the map gives the tick: the device's clock run tick by tick from
   T0, the identifier packets from <prefix>_poll (every set's at once after
   the init, then every identifier period) and each set's data packet
   whenever <prefix>_<set>_due says so.

It writes the packets as a pcap capture to standard output, and to standard
error the map hash of the generated header and what it sent. ``check``
decodes the capture as kvar-stream decode does, with and without --physical,
and lists every difference
from what was sent: values, time stamps, sequence numbers, events, identifier
packets, the values outside the map's limits that the decoder counted.

    python tests/loopback.py write MAP PREFIX DIR [--context]   # DIR/loopback.c, beside DIR/PREFIX.h
    python tests/loopback.py check MAP CAPTURE LOG [--context]  # exit 1 on any difference

The values are a function of the map alone, so that the program and the check
agree without exchanging files.
"""

from __future__ import annotations

import json
import math
import random
import struct
import sys
import zlib
from dataclasses import dataclass, field
from fractions import Fraction
from pathlib import Path
from typing import Any

import numpy as np
import pyarrow as pa
import pyarrow.parquet as pq

from kvar_stream import decode_capture, load_map, map_hash
from kvar_stream.generate.c_names import member_name
from kvar_stream.generate.c_physical import Physical, has_physical
from kvar_stream.generate.c_stores import C_TYPES
from kvar_stream.generate.c_text import real
from kvar_stream.limits import INTEGER_RANGES
from kvar_stream.mapfile import Member, Parameter, ParameterMap
from kvar_stream.outputs import Destination
from kvar_stream.value_types import VALUE_TYPES

ROWS = 7
#: The clock run starts here, after every time stamp of step 1.
T0 = 1_000_000
#: The devices' source ports.
PORTS = (5005, 5006)
#: Values are held as integers: a float as its bit pattern, a char as its code.
_BITS = {kind.size: kind.struct_format for kind in VALUE_TYPES.values() if kind.key[0] == "u"}
FORMATS = {
    key: _BITS[kind.size] if key in ("f32", "f64", "char") else kind.struct_format for key, kind in VALUE_TYPES.items()
}
#: Bit patterns the floats take in the first rows: the most negative finite
#: value, infinity, negative zero, a quiet NaN, the smallest subnormal.
SPECIAL_FLOATS = {
    "f32": [0xFF7FFFFF, 0x7F800000, 0x80000000, 0x7FC00000, 0x00000001],
    "f64": [0xFFEFFFFFFFFFFFFF, 0x7FF0000000000000, 0x8000000000000000, 0x7FF8000000000000, 1],
}
#: Physical rows take the values their setters do not make from this row
#: (zero integers, negative zero, false).
BASE_ROW = 2

#: A value: an int (floats as their bit pattern, char as its byte), a bool,
#: or a tuple of them for a struct.
Value = Any


@dataclass
class Row:
    """One data packet as sent: the raw value of each parameter, and in
    physical rows the value given to each column's setter (whose raw value
    the packet then holds instead)."""

    timestamp: int
    sequence: int
    values: list[Value]
    physical: dict[str, float] = field(default_factory=dict)


@dataclass
class SetPlan:
    name: str
    identifier: int
    parameters: tuple[Parameter, ...]
    #: Step 1's data packets, then step 3's.
    rows: list[Row]
    clocked: list[Row]


@dataclass(frozen=True)
class EventSent:
    name: str
    id: int
    value_type: str | tuple[Member, ...] | None
    value: Value
    timestamp: int
    sequence: int


@dataclass
class Plan:
    sets: list[SetPlan]
    #: Step 2's events; the last of them follow the second init.
    events: list[EventSent]
    #: The clock run's ticks (0: none), the ticks it steps by (every period is
    #: a multiple), and the identifier packets per set in it.
    span: int
    step: int
    announcements: int
    physicals: dict[str, Physical]


def value(value_type: str, row: int, rng: random.Random) -> Value:
    """The value of one field in a row: minimum, maximum, zero or a special
    float, then random ones."""
    if value_type == "bool":
        return row % 2 == 1
    if value_type == "char":
        return [0, 255, 0x41, 0xE9][row] if row < 4 else rng.randrange(256)
    if value_type in SPECIAL_FLOATS:
        specials = SPECIAL_FLOATS[value_type]
        if row < len(specials):
            return specials[row]
        number = rng.uniform(-1e6, 1e6)
        return struct.unpack(
            "<I" if value_type == "f32" else "<Q", struct.pack("<f" if value_type == "f32" else "<d", number)
        )[0]
    low, high = INTEGER_RANGES[value_type]
    return [low, high, 0][row] if row < 3 else rng.randint(low, high)


def field_value(value_type: str | tuple[Member, ...], row: int, rng: random.Random) -> Value:
    if isinstance(value_type, str):
        return value(value_type, row, rng)
    return tuple(value(member.type, row, rng) for member in value_type)


def number_of(value_type: str, item: Value) -> float | int:
    """A raw value as a number: a float's bits as the float."""
    if value_type in ("f32", "f64"):
        packed = struct.pack("<I" if value_type == "f32" else "<Q", item)
        return float(struct.unpack("<f" if value_type == "f32" else "<d", packed)[0])
    return int(item)


# Physical values. -------------------------------------------------------------


def physicals(parameter_map: ParameterMap) -> dict[str, Physical]:
    """The columns that have setters and getters, by column name."""
    return {
        column.name: Physical.of(column, "", C_TYPES[column.type])
        for parameter in parameter_map.parameters
        for column in parameter.columns()
        if has_physical(column)
    }


def narrow(number: float, c_type: str) -> float:
    """The number as the C type holds it."""
    if c_type == "double" or not math.isfinite(number):
        return number
    if abs(number) > 3.4028235677973366e38:
        return math.copysign(math.inf, number)
    return float(struct.unpack("<f", struct.pack("<f", number))[0])


def physical_of(item: Physical, raw: float) -> float:
    """The physical value of a raw one, as the decoder computes it."""
    return float(raw) * item.scale + item.offset


def ends(item: Physical) -> tuple[float, float]:
    """The physical values of the raw range's ends, the lower first."""
    low, high = physical_of(item, item.bounds.low), physical_of(item, item.bounds.high)
    return (low, high) if low <= high else (high, low)


def probes(item: Physical) -> list[float]:
    """Physical values for a column's setter: beyond, at and inside both ends
    of its range, one in between, the infinities and a NaN."""
    low, high = ends(item)
    step = abs(item.scale)
    between = low + (high - low) * 0.37 + (0.2 * step if item.column.type in INTEGER_RANGES else 0.0)
    candidates = [low - 10 * step, low, low + 0.3 * step, between, high - 0.3 * step, high, high + 10 * step]
    return [narrow(number, item.c_type) for number in [*candidates, -math.inf, math.inf, math.nan]]


def expected_physical(item: Physical, given: float) -> float:
    """What a setter's raw value reads as: the value held to the range, and
    for a NaN the physical value of RAW_MIN."""
    if math.isnan(given):
        return physical_of(item, item.bounds.low)
    low, high = ends(item)
    return min(max(given, low), high)


def _ulp(number: float, c_type: str) -> float:
    if c_type == "double":
        return math.ulp(number)
    return 2.0 ** (math.frexp(number)[1] - 24) if number else 2.0**-149


def tolerance(item: Physical, expected: float) -> float:
    """How far a value read back may lie from the one set: half a raw step
    for integers, and the rounding of the type the functions compute in."""
    widest = max(abs(expected), abs(item.offset), abs(expected - item.offset))
    rounding = 8 * _ulp(widest, item.c_type)
    if item.column.type in INTEGER_RANGES:
        # A raw value computed in float may round the other way at a half.
        return 0.5 * abs(item.scale) * (1 + 2**-5) + rounding
    return rounding


# The plan. --------------------------------------------------------------------


def plan(parameter_map: ParameterMap) -> Plan:
    """What the loopback program sends, per device."""
    found = physicals(parameter_map)
    tick = parameter_map.tick
    periods: dict[str, int] = {}
    announce = 0
    if tick is not None:
        announce = max(1, round(1 / tick.seconds))
        for named_set in parameter_map.sets:
            if named_set.period is not None:
                periods[named_set.name] = max(1, round(Fraction(named_set.period.seconds) / tick.seconds))
    span = int(2.5 * max([announce, *periods.values()])) if announce and parameter_map.sets else 0
    sets = []
    for named_set in parameter_map.sets:
        rng = random.Random(zlib.crc32(named_set.name.encode()))
        parameters = tuple(_parameter(parameter_map, number) for number in named_set.parameters)
        raw = [[field_value(parameter.type, row, rng) for parameter in parameters] for row in range(ROWS)]
        rows = [Row(_stamp(named_set.identifier, number), number, values) for number, values in enumerate(raw)]
        names = [column.name for parameter in parameters for column in parameter.columns() if column.name in found]
        for number in range(len(probes(found[names[0]])) if names else 0):
            given = {name: probes(found[name])[number] for name in names}
            rows.append(Row(_stamp(named_set.identifier, len(rows)), len(rows), raw[BASE_ROW], given))
        period = periods.get(named_set.name)
        clocked = []
        if period is not None and span:
            clocked = [Row(T0 + count * period, count, raw[count % ROWS]) for count in range(-(-span // period))]
        sets.append(SetPlan(named_set.name, named_set.identifier, parameters, rows, clocked))
    events = []
    for event in parameter_map.events:
        rng = random.Random(zlib.crc32(event.name.encode()))
        for sequence in range(3):
            payload = None if event.type is None else field_value(event.type, sequence, rng)
            events.append(EventSent(event.name, event.id, event.type, payload, 500 + sequence * 7 + event.id, sequence))
    # The third of each goes after the second init: its sequence number is 0 again.
    events = [event for event in events if event.sequence < 2] + [
        EventSent(event.name, event.id, event.value_type, event.value, event.timestamp, 0)
        for event in events
        if event.sequence == 2
    ]
    step = math.gcd(announce, *periods.values()) if announce else 1
    return Plan(sets, events, span, step, -(-span // announce) if span else 0, found)


def _parameter(parameter_map: ParameterMap, number: int) -> Parameter:
    parameter = parameter_map.parameter(number)
    assert parameter is not None
    return parameter


def _stamp(identifier: int, row: int) -> int:
    return 1000 * (row + 1) + identifier


# The program. -----------------------------------------------------------------


def c_value(value_type: str, item: Value) -> str:
    """A C expression of the value, exact for every type."""
    if value_type == "bool":
        return "true" if item else "false"
    if value_type == "char":
        return f"(char){item}"
    if value_type == "f32":
        return f"f32_from_bits(UINT32_C(0x{item:08X}))"
    if value_type == "f64":
        return f"f64_from_bits(UINT64_C(0x{item:016X}))"
    bits = 8 * VALUE_TYPES[value_type].size
    signed = value_type[0] == "i"
    if signed and item == -(1 << (bits - 1)):
        return f"INT{bits}_MIN"
    if bits >= 32:
        return f"{'INT' if signed else 'UINT'}{bits}_C({item})"
    return str(item)


def c_real(number: float, c_type: str) -> str:
    """A float or double constant, the infinities and NaN included."""
    if math.isnan(number):
        return f"({c_type})NAN"
    if math.isinf(number):
        return f"{'-' if number < 0 else ''}({c_type})INFINITY"
    return real(number, c_type)


def assignments(target: str, value_type: str | tuple[Member, ...], item: Value) -> list[str]:
    if isinstance(value_type, str):
        return [f"{target} = {c_value(value_type, item)};"]
    return [
        f"{target}.{member_name(member.name)} = {c_value(member.type, part)};" for member, part in zip(value_type, item)
    ]


def field_of(parameter: Parameter, number: int) -> str:
    """The sample field that holds a parameter's column number."""
    target = f"sample->{member_name(parameter.name)}"
    if isinstance(parameter.type, str):
        return target
    return f"{target}.{member_name(parameter.type[number].name)}"


def fill_function(prefix: str, rows: SetPlan, found: dict[str, Physical]) -> list[str]:
    """fill_<set>(sample, row): the sample of step 1's row of the plan;
    physical rows through the setters, whose values the getters must give
    back."""
    lines = [
        f"static void fill_{rows.name}({prefix}_{rows.name}_sample_t *sample, int row)",
        "{",
        "    switch (row) {",
    ]
    for number, row in enumerate(rows.rows):
        lines.append(f"    case {number}:")
        for parameter, item in zip(rows.parameters, row.values):
            target = f"sample->{member_name(parameter.name)}"
            lines += [f"        {line}" for line in assignments(target, parameter.type, item)]
        for parameter in rows.parameters:
            for index, column in enumerate(parameter.columns()):
                if column.name not in row.physical:
                    continue
                item, given = found[column.name], row.physical[column.name]
                expected, target = expected_physical(item, given), field_of(parameter, index)
                lines += [
                    f"        {target} = {prefix}_{column.name}_raw({c_real(given, item.c_type)});",
                    f'        check_physical("{rows.name} row {number} {column.name}",',
                    f"                       (double){prefix}_{column.name}_physical({target}),",
                    f"                       {c_real(expected, 'double')},",
                    f"                       {real(tolerance(item, expected), 'double')});",
                ]
        lines.append("        break;")
    return [*lines, "    default:", "        break;", "    }", "}"]


class Program:
    """The body of main(), written step by step for every device."""

    def __init__(self, prefix: str, context: bool) -> None:
        self.prefix = prefix
        self.context = context
        self.devices = len(PORTS) if context else 1
        self.lines: list[str] = []

    def call(self, function: str, *arguments: str, device: str = "DEVICE") -> str:
        """A generated function called for a device."""
        given = ([f"&devices[{device}]"] if self.context else []) + list(arguments)
        return f"{self.prefix}_{function}({', '.join(given)})"

    def each(self, *lines: str) -> None:
        """Lines that mention DEVICE, once for every device."""
        for device in range(self.devices):
            self.lines += [line.replace("DEVICE", str(device)) for line in lines]


def loopback_source(parameter_map: ParameterMap, prefix: str, context: bool = False) -> str:
    found = plan(parameter_map)
    upper = prefix.upper()
    program = Program(prefix, context)
    program.each(f'    expect_success({program.call("init")}, "init");')
    for rows in found.sets:
        function = f"{rows.name}_"
        interval = f"{upper}_IDENTIFIER_PERIOD" if found.span else "1000u"
        program.lines.append(f"    /* set {rows.name} */")
        program.each(
            f"    sent({program.call(function + 'identifier_packet', 'packet', 'sizeof packet', '0u', interval)},"
            " DEVICE);",
            f'    check_identifier({upper}_SET_{rows.name.upper()}, "{rows.name}");',
        )
        for number, row in enumerate(rows.rows):
            arguments = (f"&{rows.name}_sample", "packet", "sizeof packet", f"{row.timestamp}u", "0u")
            program.each(
                f"    fill_{rows.name}(&{rows.name}_sample, {number});",
                f"    sent({program.call(function + 'data_packet', *arguments)}, DEVICE);",
            )
        program.lines.append(
            f'    report("{rows.name}", {upper}_SET_{rows.name.upper()}, {len(rows.rows)}, '
            f"{upper}_{rows.name.upper()}_DATA_PACKET_SIZE);"
        )
    for number, event in enumerate(found.events):
        if number == len(found.events) - len(parameter_map.events):
            program.each(f'    expect_success({program.call("init")}, "init again");')
        event_lines(program, event)
    if not parameter_map.events:
        program.each(f'    expect_success({program.call("init")}, "init again");')
    if found.span:
        clock_run(program, found)
    if found.events:
        program.lines.append('    fprintf(stderr, "events: %lu packets\\n", counts[STREAM_STREAM_PACKET_TYPE_EVENT]);')
    helpers: list[str] = []
    for rows in found.sets:
        helpers += fill_function(prefix, rows, found.physicals) + [""]
    samples = [f"static {prefix}_{rows.name}_sample_t {rows.name}_sample;" for rows in found.sets]
    devices = [f"static {prefix}_context_t devices[{program.devices}];"] if context else []
    return (
        LOOPBACK.replace("@HEADER@", f"{prefix}.h")
        .replace("@UPPER@", upper)
        .replace("@STATE@", "\n".join(devices + samples))
        .replace("@HELPERS@", "\n".join(helpers))
        .replace("@BODY@", "\n".join(program.lines))
    )


def event_lines(program: Program, event: EventSent) -> None:
    function = f"{event.name}_event"
    rest = ("packet", "sizeof packet", f"{event.timestamp}u")
    if event.value_type is None:
        program.each(f"    sent({program.call(function, *rest)}, DEVICE);")
    elif isinstance(event.value_type, str):
        given = c_value(event.value_type, event.value)
        program.each(f"    sent({program.call(function, given, *rest)}, DEVICE);")
    else:
        program.each(
            f"    {{ /* event {event.name} */",
            f"        {program.prefix}_{event.name}_payload_t payload;",
            "",
            *[f"        {line}" for line in assignments("payload", event.value_type, event.value)],
            f"        sent({program.call(function, '&payload', *rest)}, DEVICE);",
            "    }",
        )


def clock_run(program: Program, found: Plan) -> None:
    """Step 3: the clock from T0 on (in steps that every period is a multiple
    of), every set's identifier at once and then every identifier period,
    each data packet when due."""
    upper = program.prefix.upper()
    lines = [
        "    { /* the clock run */",
        f"        static unsigned long sent_of[{len(found.sets)}][{program.devices}];",
        "        unsigned long at_start = 0;",
        "        uint32_t now;",
        "        int device;",
        "        int length;",
        "",
        f"        for (now = {T0}u; now < {T0 + found.span}u; now += {found.step}u) {{",
        f"            for (device = 0; device < {program.devices}; ++device) {{",
        f"                while ((length = {program.call('poll', 'now', 'packet', 'sizeof packet', device='device')})"
        " > 0) {",
        "                    sent(length, device);",
        f"                    at_start += now == {T0}u;",
        "                }",
        '                expect_success(length, "poll");',
    ]
    for number, rows in enumerate(found.sets):
        if not rows.clocked:
            continue
        counter = f"sent_of[{number}][device]"
        arguments = (f"&{rows.name}_sample", "packet", "sizeof packet", "now", f"{upper}_{rows.name.upper()}_PERIOD")
        lines += [
            f"                if ({program.call(rows.name + '_due', 'now', device='device')}) {{",
            f"                    fill_{rows.name}(&{rows.name}_sample, (int)({counter}++ % {ROWS}u));",
            f"                    sent({program.call(rows.name + '_data_packet', *arguments, device='device')},",
            "                         device);",
            "                }",
        ]
    lines += [
        "            }",
        "        }",
        f"        if (at_start != {len(found.sets) * program.devices}u) {{",
        '            fprintf(stderr, "poll sent %lu identifier packets at the start\\n", at_start);',
        "            exit(EXIT_FAILURE);",
        "        }",
        "    }",
    ]
    program.lines += lines


LOOPBACK = r"""/*
 * Loopback of the generated code (tests/loopback.py says what it sends):
 * the packets go to standard output as a pcap capture of UDP datagrams (raw
 * IPv4 from 127.0.0.1, one source port per device, to port 5005), byte by
 * byte, so that the file is the same on every CPU. Standard error gets the
 * map hash and what was sent.
 */
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "@HEADER@"

static uint8_t packet[@UPPER@_PACKET_SIZE_MAX];
static unsigned long packets;
static unsigned long counts[256]; /* packets by type */
@STATE@

static inline float f32_from_bits(uint32_t bits)
{
    float value;

    memcpy(&value, &bits, sizeof value);
    return value;
}

static inline double f64_from_bits(uint64_t bits)
{
    double value;

    memcpy(&value, &bits, sizeof value);
    return value;
}

static void put(const uint8_t *bytes, size_t length)
{
    if (fwrite(bytes, 1, length, stdout) != length) {
        exit(EXIT_FAILURE);
    }
}

static void put_le32(uint32_t value)
{
    uint8_t bytes[4];

    stream_packet_store_le32(bytes, value);
    put(bytes, sizeof bytes);
}

static void store_be16(uint8_t *bytes, uint32_t value)
{
    bytes[0] = (uint8_t)(value >> 8);
    bytes[1] = (uint8_t)value;
}

/* One pcap record: IPv4 and UDP headers, then the packet. */
static void record(const uint8_t *payload, size_t length, int device)
{
    uint8_t headers[28] = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
    uint32_t sum = 0;
    size_t i;

    store_be16(headers + 2, (uint32_t)(length + 28));
    for (i = 0; i < 20; i += 2) {
        sum += (uint32_t)headers[i] << 8 | headers[i + 1];
    }
    while (sum > 0xFFFFu) {
        sum = (sum & 0xFFFFu) + (sum >> 16);
    }
    store_be16(headers + 10, ~sum & 0xFFFFu);
    store_be16(headers + 20, 5005u + (uint32_t)device);
    store_be16(headers + 22, 5005);
    store_be16(headers + 24, (uint32_t)(length + 8));
    put_le32(1700000000u + (uint32_t)(packets / 1000u));
    put_le32((uint32_t)(packets % 1000u) * 1000u);
    put_le32((uint32_t)(length + 28));
    put_le32((uint32_t)(length + 28));
    put(headers, sizeof headers);
    put(payload, length);
}

static void sent(int length, int device)
{
    if (length <= 0) {
        fprintf(stderr, "packet %lu: a generated function returned %d\n", packets, length);
        exit(EXIT_FAILURE);
    }
    counts[packet[0]]++;
    record(packet, (size_t)length, device);
    packets++;
}

static void expect_success(int status, const char *what)
{
    if (status != 0) {
        fprintf(stderr, "%s: %d\n", what, status);
        exit(EXIT_FAILURE);
    }
}

/* The identifier the library computed for the packet just sent, against the generator's. */
static void check_identifier(unsigned expected, const char *name)
{
    const unsigned announced = stream_packet_load_le16(packet + 1);

    if (announced != expected) {
        fprintf(stderr, "set %s: announced as 0x%04X, generated as 0x%04X\n", name, announced, expected);
        exit(EXIT_FAILURE);
    }
}

/* A getter's value against the one the setter was given, held to its range. */
static void check_physical(const char *what, double got, double expected, double tolerance)
{
    const double difference = got > expected ? got - expected : expected - got;

    if (!(difference <= tolerance)) {
        fprintf(stderr, "%s: read back as %.17g, expected %.17g within %.3g\n", what, got, expected, tolerance);
        exit(EXIT_FAILURE);
    }
}

static void report(const char *name, unsigned identifier, int rows, size_t data_size)
{
    fprintf(stderr, "%s: identifier 0x%04X, %d data packets of %lu bytes\n", name, identifier, rows,
            (unsigned long)data_size);
}

@HELPERS@
int main(void)
{
    static const uint8_t pcap_header[24] = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 228, 0, 0, 0};

    put(pcap_header, sizeof pcap_header);
    fprintf(stderr, "map hash %016" PRIx64 "\n", (uint64_t)@UPPER@_MAP_HASH);
@BODY@
    fprintf(stderr, "%lu packets\n", packets);
    return fflush(stdout) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
"""


# The check. -------------------------------------------------------------------


def decode(parameter_map: ParameterMap, capture: Path, directory: Path, physical: bool = False) -> Path:
    """What kvar-stream decode writes for the capture, into directory."""
    decode_capture(capture, parameter_map, Destination(directory, overwrite=True), physical=physical)
    return directory


def _column_values(column: Any, value_type: str) -> list[Value]:
    """Decoded values in the plan's terms: floats as bit patterns, char as its byte."""
    if value_type in ("f32", "f64"):
        array = column.to_numpy(zero_copy_only=False)
        return array.view(np.uint32 if value_type == "f32" else np.uint64).tolist()
    if value_type == "char":
        return [ord(text) if text is not None and len(text) == 1 else text for text in column.to_pylist()]
    return list(column.to_pylist())


def _source_rows(table: pa.Table, port: int) -> pa.Table:
    mask = [source.endswith(f":{port}") for source in table["__source"].to_pylist()]
    return table.filter(pa.array(mask, pa.bool_()))


def set_mismatches(found: Plan, rows: SetPlan, raw: pa.Table, physical: pa.Table) -> list[str]:
    """The differences in one set's rows of one device."""
    sent = rows.rows + rows.clocked
    if raw.num_rows != len(sent):
        return [f"{rows.name}: {raw.num_rows} rows instead of {len(sent)}"]
    problems = []
    for name, want in (
        ("__timestamp", [row.timestamp for row in sent]),
        ("__sequence_number", [row.sequence for row in sent]),
    ):
        if raw[name].to_pylist() != want:
            problems.append(f"{rows.name}: {name} {raw[name].to_pylist()}, sent {want}")
    for position, parameter in enumerate(rows.parameters):
        for number, column in enumerate(parameter.columns()):
            got = _column_values(raw[column.name], column.type)
            read = physical[column.name].to_pylist()
            for index, row in enumerate(sent):
                item = row.values[position]
                item = item if isinstance(parameter.type, str) else item[number]
                if column.name not in row.physical:
                    if item != got[index]:
                        problems.append(
                            f"{rows.name} row {index} {column.name} ({column.type}): sent {item!r}, "
                            f"decoded {got[index]!r}"
                        )
                    continue
                # What the setter made of a physical value, read with --physical.
                given, converter = row.physical[column.name], found.physicals[column.name]
                expected = expected_physical(converter, given)
                decoded = float(read[index])
                if not abs(decoded - expected) <= tolerance(converter, expected):
                    problems.append(
                        f"{rows.name} row {index} {column.name}: set to {given!r}, decoded as {decoded!r} "
                        f"(expected {expected!r})"
                    )
    return problems


def out_of_range(found: Plan, rows: SetPlan) -> dict[str, int]:
    """The values of one device's rows outside their column's limits."""
    counts: dict[str, int] = {}
    for position, parameter in enumerate(rows.parameters):
        for number, column in enumerate(parameter.columns()):
            if not column.limited or column.name not in found.physicals:
                continue
            bounds = found.physicals[column.name].bounds
            outside = 0
            for row in rows.rows + rows.clocked:
                if column.name in row.physical:
                    continue  # set through the setter, which holds it to the range
                item = row.values[position] if isinstance(parameter.type, str) else row.values[position][number]
                number_value = number_of(column.type, item)
                outside += not (bounds.low <= number_value <= bounds.high)
            counts[column.name] = outside
    return counts


def event_mismatches(events: list[EventSent], table: pa.Table | None) -> list[str]:
    if not events:
        return []
    if table is None:
        return ["no events.parquet"]
    rows = table.select(["event_id", "timestamp", "sequence", "payload"]).to_pylist()
    got = [(row["event_id"], row["timestamp"], row["sequence"], row["payload"]) for row in rows]
    want = [(event.id, event.timestamp, event.sequence, payload(event.value_type, event.value)) for event in events]
    return [] if got == want else [f"events: sent {want}, decoded {got}"]


def payload(value_type: str | tuple[Member, ...] | None, item: Value) -> bytes:
    """The little-endian payload bytes of an event value."""
    if value_type is None:
        return b""
    types = [value_type] if isinstance(value_type, str) else [member.type for member in value_type]
    items = [item] if isinstance(value_type, str) else list(item)
    return struct.pack("<" + "".join(FORMATS[key] for key in types), *items)


def mismatches(map_path: Path, capture: Path, log: str, context: bool = False) -> list[str]:
    """Every difference between the plan and what kvar-stream decode makes of
    the capture (into directories beside it), with and without --physical,
    and the map hash of the program's log."""
    parameter_map = load_map(map_path)
    found = plan(parameter_map)
    problems = []
    if f"map hash {map_hash(parameter_map)}" not in log.splitlines():
        problems.append(f"the generated header's map hash is not {map_hash(parameter_map)}")
    raw = decode(parameter_map, capture, capture.with_name(f"{capture.stem}-decoded"))
    physical = decode(parameter_map, capture, capture.with_name(f"{capture.stem}-physical"), physical=True)
    summary = json.loads((raw / "summary.json").read_text())
    ports = PORTS if context else PORTS[:1]
    if len(summary["sources"]) != len(ports):
        problems.append(f"{len(summary['sources'])} sources decoded instead of {len(ports)}")
    events = pq.read_table(raw / "events.parquet") if (raw / "events.parquet").exists() else None
    for port in ports:
        source = next((entry for entry in summary["sources"] if entry["source"].endswith(f":{port}")), None)
        if source is None:
            problems.append(f"nothing decoded from port {port}")
            continue
        found_here = [f"port {port}: {problem}" for problem in source_mismatches(found, source, raw, physical, port)]
        found_here += [
            f"port {port}: {problem}"
            for problem in event_mismatches(found.events, None if events is None else _source_rows(events, port))
        ]
        problems += found_here
    return problems


def source_mismatches(found: Plan, source: dict[str, Any], raw: Path, physical: Path, port: int) -> list[str]:
    """The differences in what one device sent: its sets' rows, the values
    counted outside the limits, the identifier packets."""
    problems = []
    counters = source["counters"]
    if counters["received_unresolved_data_packets"]:
        problems.append(f"{counters['received_unresolved_data_packets']} data packets came before their identifier")
    identifiers = len(found.sets) * (1 + found.announcements)
    if counters["received_identifier_packets"] != identifiers:
        problems.append(f"{counters['received_identifier_packets']} identifier packets instead of {identifiers}")
    entries = {entry["name"]: entry for entry in source["sets"]}
    for rows in found.sets:
        if not (raw / f"{rows.name}.parquet").exists():
            problems.append(f"{rows.name}: no {rows.name}.parquet")
            continue
        decoded = _source_rows(pq.read_table(raw / f"{rows.name}.parquet"), port)
        read = _source_rows(pq.read_table(physical / f"{rows.name}.parquet"), port)
        problems += set_mismatches(found, rows, decoded, read)
        counted = entries.get(rows.name, {}).get("out_of_range", {})
        if counted != out_of_range(found, rows):
            problems.append(
                f"{rows.name}: values outside the limits counted as {counted}, sent {out_of_range(found, rows)}"
            )
    return problems


def main(argv: list[str]) -> int:
    context = "--context" in argv
    arguments = [argument for argument in argv if argument != "--context"]
    if len(arguments) == 4 and arguments[0] == "write":
        map_path, prefix, directory = arguments[1:]
        text = loopback_source(load_map(map_path), prefix, context)
        (Path(directory) / "loopback.c").write_text(text, encoding="utf-8")
        return 0
    if len(arguments) == 4 and arguments[0] == "check":
        map_file, capture, log = (Path(argument) for argument in arguments[1:])
        found = mismatches(map_file, capture, log.read_text(), context)
        for message in found:
            print(message)
        if not found:
            sent = plan(load_map(map_file))
            rows = sum(len(rows.rows) + len(rows.clocked) for rows in sent.sets)
            print(
                f"{map_file}: {rows} rows of {len(sent.sets)} sets and {len(sent.events)} events per device "
                "decoded to exactly the values sent, physical values within half a step"
            )
        return 1 if found else 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
