"""Typed events: declared payloads as columns of the events table, raw bytes
for the rest (the generated firmware's layout is checked by the loopback in
test_generated_firmware)."""

import struct

import pyarrow as pa
import pytest

from kvar_stream import DeviceDecoder, MapError, PacketBatch
from kvar_stream.device import event_packet
from kvar_stream.mapfile import loads_map

MAP = """
[[events]]
id = 1
name = "overheated"
type = "i16"

[[events]]
id = 2
name = "fault"
type = [{ name = "code", type = "u16" }, { name = "level", type = "f32", unit = "V", scale = 0.5, offset = 1 },
        { name = "ok", type = "bool" }, { name = "tag", type = "char" }]

[[events]]
id = 3
name = "plain"
"""
PACKETS = [
    event_packet(1, 0, 10, struct.pack("<h", -5)),
    event_packet(2, 0, 20, struct.pack("<Hf?B", 7, 1.5, True, 0xE9)),
    event_packet(3, 0, 30, b"abc"),
    # A payload of another length than declared stays raw.
    event_packet(1, 1, 40, b"\x01"),
]


def events(physical):
    decoder = DeviceDecoder(loads_map(MAP, "<map>"), physical=physical)
    decoder.decode(PacketBatch.from_packets(PACKETS, [1, 2, 3, 4], "10.0.0.2:5005"))
    (table,) = [piece.table for piece in decoder.finish() if piece.key == "events"]
    return table


@pytest.mark.parametrize(
    "physical, level_field, level",
    [
        (False, pa.field("fault_level", pa.float32(), metadata={"unit": "V", "scale": "0.5", "offset": "1.0"}), 1.5),
        (True, pa.field("fault_level", pa.float64(), metadata={"unit": "V"}), 1.75),
    ],
    ids=["raw", "physical"],
)
def test_declared_payloads_become_typed_columns_and_the_rest_stays_raw(physical, level_field, level):
    table = events(physical)
    assert table.column("payload").to_pylist() == [None, None, b"abc", b"\x01"]
    assert table.select(["overheated", "fault_code", "fault_ok", "fault_tag"]).to_pylist() == [
        {"overheated": -5, "fault_code": None, "fault_ok": None, "fault_tag": None},
        {"overheated": None, "fault_code": 7, "fault_ok": True, "fault_tag": "é"},
        {"overheated": None, "fault_code": None, "fault_ok": None, "fault_tag": None},
        {"overheated": None, "fault_code": None, "fault_ok": None, "fault_tag": None},
    ]
    assert table.schema.field("overheated").type == pa.int16()
    assert table.schema.field("fault_level").equals(level_field, check_metadata=True)
    assert table.column("fault_level").to_pylist() == [None, level, None, None]


@pytest.mark.parametrize(
    "event, expected",
    [
        ('name = "payload"\ntype = "u8"', "its column 'payload' would take the name of a column of the events table"),
        ('name = "fault_code"\ntype = "u8"', "its column 'fault_code' would take the name of a column of events[1]"),
    ],
    ids=["events-table", "other-event"],
)
def test_an_event_column_that_would_take_a_taken_name_is_refused(event, expected):
    with pytest.raises(MapError) as error:
        loads_map(MAP + f"\n[[events]]\nid = 4\n{event}\n", "<map>")
    assert expected in str(error.value)
