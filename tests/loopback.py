"""A loopback program for the C code that kvar-stream generates from a map:
it fills every set's sample struct with chosen values (the extremes of every
type, special floats, then pseudo-random values), builds the set's packets
with the generated functions, sends every event, and writes the packets as a
pcap capture to standard output. ``mismatches`` then compares what
``kvar-stream decode`` made of that capture with the values given.

    python tests/loopback.py write MAP PREFIX DIR   # DIR/loopback.c, beside DIR/PREFIX.h
    python tests/loopback.py check MAP DECODED      # exit 1 on any difference

The values are a function of the map alone, so that the program and the check
agree without exchanging files.
"""

from __future__ import annotations

import random
import struct
import sys
import zlib
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import pyarrow.parquet as pq

from kvar_stream import load_map
from kvar_stream.generate.c_names import member_name
from kvar_stream.mapfile import Member, ParameterMap

ROWS = 7
FORMATS = {
    "i8": "b",
    "u8": "B",
    "i16": "h",
    "u16": "H",
    "i32": "i",
    "u32": "I",
    "i64": "q",
    "u64": "Q",
    "f32": "I",
    "f64": "Q",
    "bool": "?",
    "char": "B",
}
#: Bit patterns the floats take in the first rows: the most negative finite
#: value, infinity, negative zero, a quiet NaN, the smallest subnormal.
SPECIAL_FLOATS = {
    "f32": [0xFF7FFFFF, 0x7F800000, 0x80000000, 0x7FC00000, 0x00000001],
    "f64": [0xFFEFFFFFFFFFFFFF, 0x7FF0000000000000, 0x8000000000000000, 0x7FF8000000000000, 1],
}

#: A value: an int (floats as their bit pattern, char as its byte), a bool,
#: or a tuple of them for a struct.
Value = Any


@dataclass(frozen=True)
class SetRows:
    name: str
    identifier: int
    parameters: tuple[int, ...]
    rows: list[list[Value]]

    def timestamp(self, row: int) -> int:
        return 1000 * (row + 1) + self.identifier


@dataclass(frozen=True)
class EventSent:
    name: str
    id: int
    value_type: str | tuple[Member, ...] | None
    value: Value
    timestamp: int
    sequence: int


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
    bits = 8 * struct.calcsize(FORMATS[value_type])
    low, high = (-(1 << (bits - 1)), (1 << (bits - 1)) - 1) if value_type[0] == "i" else (0, (1 << bits) - 1)
    return [low, high, 0][row] if row < 3 else rng.randint(low, high)


def field_value(value_type: str | tuple[Member, ...], row: int, rng: random.Random) -> Value:
    if isinstance(value_type, str):
        return value(value_type, row, rng)
    return tuple(value(member.type, row, rng) for member in value_type)


def plan(parameter_map: ParameterMap) -> tuple[list[SetRows], list[EventSent]]:
    """The rows of every set and the events, as the loopback program sends them."""
    sets = []
    for named_set in parameter_map.sets:
        rng = random.Random(zlib.crc32(named_set.name.encode()))
        rows = []
        for row in range(ROWS):
            values = []
            for parameter_id in named_set.parameters:
                parameter = parameter_map.parameter(parameter_id)
                assert parameter is not None
                values.append(field_value(parameter.type, row, rng))
            rows.append(values)
        sets.append(SetRows(named_set.name, named_set.identifier, named_set.parameters, rows))
    events = []
    for event in parameter_map.events:
        rng = random.Random(zlib.crc32(event.name.encode()))
        for sequence in range(2):
            payload = None if event.type is None else field_value(event.type, sequence, rng)
            events.append(EventSent(event.name, event.id, event.type, payload, 500 + sequence * 7 + event.id, sequence))
    return sets, events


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
    bits = 8 * struct.calcsize(FORMATS[value_type])
    signed = value_type[0] == "i"
    if signed and item == -(1 << (bits - 1)):
        return f"INT{bits}_MIN"
    if bits >= 32:
        return f"{'INT' if signed else 'UINT'}{bits}_C({item})"
    return str(item)


def assignments(target: str, value_type: str | tuple[Member, ...], item: Value) -> list[str]:
    if isinstance(value_type, str):
        return [f"{target} = {c_value(value_type, item)};"]
    return [
        f"{target}.{member_name(member.name)} = {c_value(member.type, part)};" for member, part in zip(value_type, item)
    ]


def loopback_source(parameter_map: ParameterMap, prefix: str) -> str:
    sets, events = plan(parameter_map)
    upper = prefix.upper()
    body: list[str] = []
    for rows in sets:
        function = f"{prefix}_{rows.name}"
        body += [
            f"    {{ /* set {rows.name} */",
            f"        {function}_sample_t sample;",
            "",
            f"        sent({function}_identifier_packet(packet, sizeof packet, 0, 0));",
            f'        check_identifier({upper}_SET_{rows.name.upper()}, "{rows.name}");',
        ]
        for number, row in enumerate(rows.rows):
            for parameter_id, item in zip(rows.parameters, row):
                parameter = parameter_map.parameter(parameter_id)
                assert parameter is not None
                body += [
                    f"        {line}"
                    for line in assignments(f"sample.{member_name(parameter.name)}", parameter.type, item)
                ]
            body.append(
                f"        sent({function}_data_packet(&sample, packet, sizeof packet, {rows.timestamp(number)}u, 0));"
            )
        body += [
            f'        report("{rows.name}", {upper}_SET_{rows.name.upper()}, {len(rows.rows)}, '
            f"{upper}_{rows.name.upper()}_DATA_PACKET_SIZE);",
            "    }",
        ]
    for event in events:
        function = f"{prefix}_{event.name}_event"
        arguments = f"packet, sizeof packet, {event.timestamp}u"
        if event.value_type is None:
            body.append(f"    sent({function}({arguments}));")
        elif isinstance(event.value_type, str):
            body.append(f"    sent({function}({c_value(event.value_type, event.value)}, {arguments}));")
        else:
            body += [f"    {{ /* event {event.name} */", f"        {prefix}_{event.name}_payload_t payload;"]
            body += [f"        {line}" for line in assignments("payload", event.value_type, event.value)]
            body += [f"        sent({function}(&payload, {arguments}));", "    }"]
    if events:
        body.append('    fprintf(stderr, "events: %lu packets\\n", counts[STREAM_STREAM_PACKET_TYPE_EVENT]);')
    return (
        LOOPBACK.replace("@HEADER@", f"{prefix}.h")
        .replace("@PREFIX@", prefix)
        .replace("@UPPER@", upper)
        .replace("@BODY@", "\n".join(body))
    )


LOOPBACK = r"""/*
 * Loopback of the generated code: every set's packets with chosen values and
 * every event, written to standard output as a pcap capture of UDP datagrams
 * (raw IPv4, 127.0.0.1 port 5005 to itself), byte by byte, so that the file
 * is the same on every CPU. Standard error gets what was sent.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "@HEADER@"

static uint8_t packet[@UPPER@_PACKET_SIZE_MAX];
static unsigned long packets;
static unsigned long counts[256]; /* packets by type */
static unsigned long capture_bytes;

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
    capture_bytes += length;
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
static void record(const uint8_t *payload, size_t length)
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
    store_be16(headers + 20, 5005);
    store_be16(headers + 22, 5005);
    store_be16(headers + 24, (uint32_t)(length + 8));
    put_le32(1700000000u + (uint32_t)(packets / 1000u));
    put_le32((uint32_t)(packets % 1000u) * 1000u);
    put_le32((uint32_t)(length + 28));
    put_le32((uint32_t)(length + 28));
    put(headers, sizeof headers);
    put(payload, length);
}

static void sent(int length)
{
    if (length <= 0) {
        fprintf(stderr, "packet %lu: a generated function returned %d\n", packets, length);
        exit(EXIT_FAILURE);
    }
    counts[packet[0]]++;
    record(packet, (size_t)length);
    packets++;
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

static void report(const char *name, unsigned identifier, int rows, size_t data_size)
{
    fprintf(stderr, "%s: identifier 0x%04X, %d data packets of %lu bytes\n", name, identifier, rows,
            (unsigned long)data_size);
}

int main(void)
{
    static const uint8_t pcap_header[24] = {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0,
                                            0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 228, 0, 0, 0};

    if (@PREFIX@_init() != STREAM_PARAM_SET_SUCCESS) {
        fprintf(stderr, "@PREFIX@_init failed\n");
        return EXIT_FAILURE;
    }
    put(pcap_header, sizeof pcap_header);
@BODY@
    fprintf(stderr, "%lu packets, %lu bytes of capture\n", packets, capture_bytes);
    return fflush(stdout) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
"""


def _column_values(column: Any, value_type: str) -> list[Value]:
    """Decoded values in the plan's terms: floats as bit patterns, char as its byte."""
    if value_type in ("f32", "f64"):
        array = column.to_numpy(zero_copy_only=False)
        return array.view(np.uint32 if value_type == "f32" else np.uint64).tolist()
    if value_type == "char":
        return [ord(text) if text is not None and len(text) == 1 else text for text in column.to_pylist()]
    return list(column.to_pylist())


def mismatches(parameter_map: ParameterMap, decoded: Path) -> list[str]:
    """Every difference between the plan and the files of kvar-stream decode in decoded/."""
    sets, events = plan(parameter_map)
    found: list[str] = []
    for rows in sets:
        path = decoded / f"{rows.name}.parquet"
        if not path.exists():
            found.append(f"{rows.name}: no {path.name}")
            continue
        table = pq.read_table(path)
        if table.num_rows != len(rows.rows):
            found.append(f"{rows.name}: {table.num_rows} rows instead of {len(rows.rows)}")
            continue
        if table["__timestamp"].to_pylist() != [rows.timestamp(row) for row in range(len(rows.rows))]:
            found.append(f"{rows.name}: time stamps {table['__timestamp'].to_pylist()}")
        for position, parameter_id in enumerate(rows.parameters):
            parameter = parameter_map.parameter(parameter_id)
            assert parameter is not None
            expected = [row[position] for row in rows.rows]
            for number, column in enumerate(parameter.columns()):
                want = expected if isinstance(parameter.type, str) else [item[number] for item in expected]
                got = _column_values(table[column.name], column.type)
                for row, (one, other) in enumerate(zip(want, got)):
                    if one != other:
                        found.append(
                            f"{rows.name} row {row} {column.name} ({column.type}): sent {one!r}, decoded {other!r}"
                        )
    found += _event_mismatches(events, decoded)
    return found


def payload(value_type: str | tuple[Member, ...] | None, item: Value) -> bytes:
    """The little-endian payload bytes of an event value."""
    if value_type is None:
        return b""
    types = [value_type] if isinstance(value_type, str) else [member.type for member in value_type]
    items = [item] if isinstance(value_type, str) else list(item)
    return struct.pack("<" + "".join(FORMATS[key] for key in types), *items)


def _event_mismatches(events: list[EventSent], decoded: Path) -> list[str]:
    if not events:
        return []
    path = decoded / "events.parquet"
    if not path.exists():
        return [f"no {path.name}"]
    rows = pq.read_table(path).select(["event_id", "timestamp", "sequence", "payload"]).to_pylist()
    got = [(row["event_id"], row["timestamp"], row["sequence"], row["payload"]) for row in rows]
    want = [(event.id, event.timestamp, event.sequence, payload(event.value_type, event.value)) for event in events]
    return [] if got == want else [f"events: sent {want}, decoded {got}"]


def main(argv: list[str]) -> int:
    if len(argv) == 4 and argv[0] == "write":
        map_path, prefix, directory = argv[1:]
        (Path(directory) / "loopback.c").write_text(loopback_source(load_map(map_path), prefix), encoding="utf-8")
        return 0
    if len(argv) == 3 and argv[0] == "check":
        parameter_map = load_map(argv[1])
        found = mismatches(parameter_map, Path(argv[2]))
        for message in found:
            print(message)
        sets, events = plan(parameter_map)
        if not found:
            print(
                f"{argv[1]}: {sum(len(rows.rows) for rows in sets)} rows of {len(sets)} sets and {len(events)} "
                "events decoded to exactly the values sent"
            )
        return 1 if found else 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
