"""Columns built from the raw value bytes of data packets."""

import pyarrow as pa
import pytest
from conftest import announce, decode, primitive, require_module, struct
from packets import data_packet

require_module()


@pytest.mark.parametrize(
    "key, raw_values, arrow_type, expected",
    [
        ("u8", ["00", "7f", "ff"], pa.uint8(), [0, 127, 255]),
        ("i8", ["00", "7f", "80", "ff"], pa.int8(), [0, 127, -128, -1]),
        ("u16", ["0100", "ffff", "3412"], pa.uint16(), [1, 65535, 4660]),
        ("i16", ["ffff", "0080", "ff7f"], pa.int16(), [-1, -32768, 32767]),
        ("u32", ["78563412", "ffffffff"], pa.uint32(), [0x12345678, 2**32 - 1]),
        ("i32", ["ffffffff", "00000080"], pa.int32(), [-1, -(2**31)]),
        ("u64", ["0100000000000000", "ffffffffffffffff"], pa.uint64(), [1, 2**64 - 1]),
        ("i64", ["feffffffffffffff", "0000000000000080"], pa.int64(), [-2, -(2**63)]),
        ("f32", ["0000803f", "000000c0"], pa.float32(), [1.0, -2.0]),
        ("f64", ["000000000000f03f", "182d4454fb210940"], pa.float64(), [1.0, 3.141592653589793]),
        ("bool", ["00", "01", "02", "ff"], pa.bool_(), [False, True, True, True]),
        # Each byte is a Latin-1 code point, so every byte value survives.
        ("char", ["41", "00", "e9", "ff"], pa.string(), ["A", "\x00", "é", "ÿ"]),
    ],
    ids=lambda case: case if isinstance(case, str) else None,
)
def test_values_become_a_typed_column_in_arrival_order(key, raw_values, arrow_type, expected):
    _, table = decode([(9, "p", primitive(key))], [bytes.fromhex(v) for v in raw_values])
    assert table.schema.field("9") == pa.field("9", arrow_type, nullable=True)
    assert table.column("9").to_pylist() == expected
    assert table.column("9").null_count == 0
    assert table.column("__sequence_number").to_pylist() == list(range(len(raw_values)))


def test_an_empty_flush_gives_typed_columns_without_rows():
    _, table = decode([(1, "a", primitive("f64")), (2, "pos", struct(x="u8", y="i16"))], [])
    assert table.num_rows == 0
    assert table.schema == pa.schema(
        [
            ("__timestamp", pa.uint32()),
            ("__sequence_number", pa.uint16()),
            ("1", pa.float64()),
            ("pos.x", pa.uint8()),
            ("pos.y", pa.int16()),
        ]
    )


def test_struct_records_are_split_into_one_column_per_member():
    _, table = decode(
        [(3, "pos", struct(x="u8", y="f32"))],
        [bytes.fromhex("070000803f"), bytes.fromhex("ff000000c0")],
    )
    assert table.column_names == ["__timestamp", "__sequence_number", "pos.x", "pos.y"]
    assert table.column("pos.x").type == pa.uint8()
    assert table.column("pos.x").to_pylist() == [7, 255]
    assert table.column("pos.y").to_pylist() == [1.0, -2.0]


def test_struct_ignores_bytes_beyond_its_members():
    _, table = decode([(3, "pos", struct(x="u8", y="f32"))], [bytes.fromhex("070000803faabbcc")], sizes=[8])
    assert table.column("pos.x").to_pylist() == [7]
    assert table.column("pos.y").to_pylist() == [1.0]


def test_struct_members_with_the_same_name_give_two_columns():
    descriptor = struct(v="u8")
    descriptor.add_member("v", primitive("u16"))
    _, table = decode([(4, "s", descriptor)], [bytes.fromhex("010200")])
    assert table.column_names[2:] == ["s.v", "s.v"]
    assert [column.to_pylist() for column in table.columns[2:]] == [[1], [2]]


def test_struct_without_members_counts_its_records():
    _, table = decode([(1, "a", primitive("u8")), (2, "empty", struct())], [b"\x05...", b"\x06..."], sizes=[1, 3])
    assert table.num_rows == 2
    assert table.column_names == ["__timestamp", "__sequence_number", "1"]
    assert table.column("1").to_pylist() == [5, 6]


@pytest.mark.parametrize(
    "members, size, payloads, expected",
    [
        (
            {"x": "u8", "reserved": "unknown", "y": "i16"},
            3,
            ["07ffff", "080100"],
            {"pos.x": [7, 8], "pos.reserved": [None, None], "pos.y": [-1, 1]},
        ),
        ({"reserved": "unknown"}, 1, ["00", "ff"], {"pos.reserved": [None, None]}),
    ],
    ids=["between-members", "only-member"],
)
def test_a_struct_member_without_bytes_is_a_column_of_nulls(members, size, payloads, expected):
    processor, table = decode([(2, "pos", struct(**members))], [bytes.fromhex(p) for p in payloads], sizes=[size])
    assert table.column_names[2:] == list(expected)
    assert table.schema.field("pos.reserved") == pa.field("pos.reserved", pa.null())
    assert {name: table.column(name).to_pylist() for name in expected} == expected
    # The set keeps flushing what comes later.
    identifier = processor.get_parameter_set_identifiers()[0]
    processor.process_packets([data_packet(identifier, 5, 5, bytes.fromhex(payloads[0]))])
    assert processor.get_parameter_set(identifier).flush_to_arrow_table().num_rows == 1


def test_a_primitive_parameter_without_bytes_refuses_every_value_and_keeps_no_row():
    processor, identifier = announce([(1, "a", primitive("u8")), (2, "b", primitive("unknown"))], sizes=[1, 2])
    with pytest.raises(ValueError, match=r"Expected 0 bytes, but got 2 bytes\."):
        processor.process_packets([data_packet(identifier, 0, 0, b"\x01\x02\x03")])
    parameter_set = processor.get_parameter_set(identifier)
    with pytest.raises(RuntimeError, match="Type not handled in add_data: null"):
        parameter_set.flush_to_arrow_table()
    assert processor.statistics.data_decoding_errors == 1


@pytest.mark.parametrize(
    "descriptor, announced, expected_size",
    [(primitive("u16"), 3, 2), (primitive("f64"), 4, 8), (struct(x="u8", y="f32"), 4, 5)],
    ids=["u16-given-3", "f64-given-4", "struct-given-4"],
)
def test_values_of_the_wrong_size_are_refused_and_nothing_is_kept(descriptor, announced, expected_size):
    parameters = [(1, "a", primitive("u8")), (2, "b", descriptor)]
    processor, identifier = announce(parameters, sizes=[1, announced])
    with pytest.raises(ValueError) as error:
        processor.process_packets([data_packet(identifier, 0, 0, bytes(1 + announced))])
    assert str(error.value) == (
        f"Error processing packet: Invalid data size provided. Expected {expected_size} bytes, "
        f"but got {announced} bytes."
    )
    # The slot before the refusing one gave its value back, so the set still flushes.
    table = processor.get_parameter_set(identifier).flush_to_arrow_table()
    assert table.num_rows == 0
    assert processor.statistics.data_decoding_errors == 1


def test_values_after_a_flush_appear_alone_in_the_next_one():
    processor, identifier = announce([(1, "a", primitive("u16"))])
    parameter_set = processor.get_parameter_set(identifier)
    processor.process_packets([data_packet(identifier, 1, 0, b"\x01\x00")])
    assert parameter_set.flush_to_arrow_table().column("1").to_pylist() == [1]
    processor.process_packets([data_packet(identifier, 2, 1, b"\x02\x00")])
    assert parameter_set.flush_to_arrow_table().column("1").to_pylist() == [2]
