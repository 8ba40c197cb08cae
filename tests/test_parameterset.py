"""Parameter sets: creation from identifier packets and flushes to tables."""

import gc
import json
import os
import subprocess
import sys
from pathlib import Path
from struct import pack as struct_pack

import pyarrow as pa
import pytest
from conftest import announce, decode, parameter_map, primitive, require_module, struct
from packets import data_packet, identifier_packet, set_hash

kvar = require_module()

PARSE_FAILURE = "Failed to parse identifier packet (invalid format, size, type, or memory allocation failed)."


@pytest.fixture
def temperature_map():
    return parameter_map((5, "temp", primitive("i16")), (6, "pos", struct(x="u8", y="u8")))


def test_from_identifier_data_is_a_static_factory(temperature_map, native_stdout):
    parameter_set = kvar.ParameterSet.from_identifier_data(
        data=identifier_packet([(5, 2), (6, 2)]), type_descriptors=temperature_map
    )
    assert native_stdout().count("New FixedSizeParameter: ") == 2
    table = parameter_set.flush_to_arrow_table()
    assert table.column_names == ["__timestamp", "__sequence_number", "5", "pos.x", "pos.y"]


@pytest.mark.parametrize(
    "packet, message",
    [
        (identifier_packet([]), PARSE_FAILURE),
        (identifier_packet([(5, 2)]) + b"\x00", PARSE_FAILURE),
        (identifier_packet([(5, 2)], identifier=0x1234), PARSE_FAILURE),
        (identifier_packet([(5, 2), (7, 1)]), "Parameter with index 7 not found in the parameter map."),
        (identifier_packet([(5, 0)]), "Size must be greater than 0."),
    ],
    ids=["no-items", "stray-byte", "wrong-hash", "unknown-index", "zero-size"],
)
def test_invalid_identifier_packets_are_value_errors(temperature_map, packet, message):
    with pytest.raises(ValueError) as error:
        kvar.ParameterSet.from_identifier_data(packet, temperature_map)
    assert str(error.value) == message


def test_slots_before_an_unknown_index_have_printed_their_lines(temperature_map, native_stdout):
    with pytest.raises(ValueError):
        kvar.ParameterSet.from_identifier_data(identifier_packet([(5, 2), (7, 1)]), temperature_map)
    assert native_stdout().startswith("New FixedSizeParameter: 'temp'\n")


def test_a_constructed_set_flushes_to_the_two_index_columns():
    parameter_set = kvar.ParameterSet(
        identifier=1, definition_identifier=2, type_descriptors=kvar.ParameterMapDescriptor()
    )
    table = parameter_set.flush_to_arrow_table()
    assert table.equals(
        pa.table({"__timestamp": pa.array([], pa.uint32()), "__sequence_number": pa.array([], pa.uint16())})
    )


def test_flush_returns_the_rows_in_arrival_order_then_starts_afresh():
    processor, table = decode(
        [(5, "temp", primitive("i16")), (6, "pos", struct(x="u8", y="u8"))],
        [bytes.fromhex("ffff0102"), bytes.fromhex("0100ff00"), bytes.fromhex("00800000")],
    )
    expected = pa.table(
        {
            "__timestamp": pa.array([1000, 1001, 1002], pa.uint32()),
            "__sequence_number": pa.array([0, 1, 2], pa.uint16()),
            "5": pa.array([-1, 1, -32768], pa.int16()),
            "pos.x": pa.array([1, 255, 0], pa.uint8()),
            "pos.y": pa.array([2, 0, 0], pa.uint8()),
        }
    )
    assert table.equals(expected)
    again = processor.get_parameter_set(set_hash([5, 6])).flush_to_arrow_table()
    assert again.schema == expected.schema and again.num_rows == 0


def test_rows_keep_arrival_order_without_sorting_or_deduplication():
    processor, identifier = announce([(1, "a", primitive("u8"))])
    processor.process_packets([data_packet(identifier, ts, seq, bytes([ts])) for ts, seq in [(9, 5), (3, 5), (7, 1)]])
    table = processor.get_parameter_set(identifier).flush_to_arrow_table()
    assert table.column("__timestamp").to_pylist() == [9, 3, 7]
    assert table.column("__sequence_number").to_pylist() == [5, 5, 1]


def test_a_table_outlives_its_set_and_processor():
    processor, table = decode([(1, "a", primitive("u32"))], [bytes.fromhex("2a000000")])
    del processor
    gc.collect()
    assert table.column("1").to_pylist() == [42]


def test_flush_documents_its_pyarrow_result():
    doc = kvar.ParameterSet.flush_to_arrow_table.__doc__
    assert doc.startswith("flush_to_arrow_table(self) -> pyarrow.lib.Table")
    assert doc.endswith("Creates an Arrow table from the data in the parameters and clears them.")
    assert kvar.ParameterSet.__doc__ == "Manages a set of streaming parameters"


def test_a_flush_that_runs_out_of_memory_loses_no_rows(tmp_path):
    # The address-space limit makes Arrow fail while building the big struct's
    # columns, after the index columns and the small column were built; all
    # rows must still be there for the next flush. Arrow's system pool and a
    # fixed mmap threshold make those allocations hit the limit. Nothing is
    # printed under the limit, and the results go to a file: the child's
    # standard output mixes C stdio and Python buffers, whose order and
    # flushing depend on the environment.
    script = """
import json, resource, sys
import kvar_stream_cpp as kvar
from conftest import announce, primitive
from packets import data_packet

big = kvar.CompositeTypeDescriptor()
for n in range(100):
    big.add_member(f"m{n}", primitive("f64"))
processor, identifier = announce([(1, "a", primitive("u8")), (2, "b", big)])
packets = [data_packet(identifier, n, n, bytes([n % 256]) + bytes(800)) for n in range(20000)]
processor.process_packets(packets)
parameter_set = processor.get_parameter_set(identifier)

soft, hard = resource.getrlimit(resource.RLIMIT_AS)
in_use = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (in_use + 4 * 2**20, hard))
try:
    parameter_set.flush_to_arrow_table()
    failure = None
except RuntimeError as error:
    failure = error
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
table = parameter_set.flush_to_arrow_table()
with open(sys.argv[1], "w") as results:
    json.dump({"failure": str(failure), "rows": table.num_rows,
               "a": table.column("1").to_pylist() == [n % 256 for n in range(20000)],
               "timestamps": table.column("__timestamp").to_pylist() == list(range(20000))}, results)
"""
    results = tmp_path / "results.json"
    env = {
        **os.environ,
        "PYTHONPATH": str(Path(__file__).parent),
        "ARROW_DEFAULT_MEMORY_POOL": "system",
        "MALLOC_MMAP_THRESHOLD_": "65536",
    }
    result = subprocess.run(
        [sys.executable, "-c", script, str(results)],
        cwd=tmp_path,
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    outcome = json.loads(results.read_text())
    assert outcome.pop("failure").startswith("Arrow Error: Out of memory")
    assert outcome == {"rows": 20000, "a": True, "timestamps": True}


def mixed_rows(first, count):
    """Payloads of the set [1: u32, 2: pos{x: i8, y: f64}, 3: bool, 4: char, 5: i16] and the
    columns they must give."""
    numbers = range(first, first + count)
    payloads = [struct_pack("<IbdBBh", n * 7, n % 200 - 100, n / 4, n % 3, 0x20 + n % 200, -n % 30000) for n in numbers]
    columns = {
        "__timestamp": pa.array(numbers, pa.uint32()),
        "__sequence_number": pa.array([n & 0xFFFF for n in numbers], pa.uint16()),
        "1": pa.array([n * 7 for n in numbers], pa.uint32()),
        "pos.x": pa.array([n % 200 - 100 for n in numbers], pa.int8()),
        "pos.y": pa.array([n / 4 for n in numbers], pa.float64()),
        "3": pa.array([n % 3 != 0 for n in numbers], pa.bool_()),
        "4": pa.array([chr(0x20 + n % 200) for n in numbers], pa.string()),
        "5": pa.array([-n % 30000 for n in numbers], pa.int16()),
    }
    return payloads, pa.table(columns)


MIXED = [
    (1, "a", primitive("u32")),
    (2, "pos", struct(x="i8", y="f64")),
    (3, "on", primitive("bool")),
    (4, "grade", primitive("char")),
    (5, "b", primitive("i16")),
]


def feed(processor, identifier, first, count):
    payloads, expected = mixed_rows(first, count)
    processor.process_packets(
        [data_packet(identifier, first + n, (first + n) & 0xFFFF, payload) for n, payload in enumerate(payloads)]
    )
    return expected


@pytest.mark.parametrize("rows", [1, 511, 512, 513, 70000])
def test_every_row_reaches_its_columns_whatever_the_count(rows):
    processor, identifier = announce(MIXED)
    expected = feed(processor, identifier, 0, rows)
    table = processor.get_parameter_set(identifier).flush_to_arrow_table()
    table.validate(full=True)
    assert table.equals(expected)


@pytest.mark.parametrize("rows", [100, 30000], ids=["small", "large"])
@pytest.mark.parametrize("keep", ["table", "numpy-view"])
def test_flushed_columns_keep_their_values_while_the_set_collects_on(rows, keep):
    processor, identifier = announce(MIXED)
    parameter_set = processor.get_parameter_set(identifier)
    expected = feed(processor, identifier, 0, rows)
    first = parameter_set.flush_to_arrow_table()
    # A zero-copy view holds the column's memory after the table is gone.
    kept = first if keep == "table" else first.column("1").chunk(0).to_numpy(zero_copy_only=True)
    del first
    feed(processor, identifier, rows, rows)
    parameter_set.flush_to_arrow_table()  # dropped at once: its memory may serve the set again
    later = []
    for start in (2 * rows, 3 * rows):
        expected_later = feed(processor, identifier, start, rows)
        later.append((parameter_set.flush_to_arrow_table(), expected_later))
    assert all(table.equals(expected_later) for table, expected_later in later)
    if keep == "table":
        assert kept.equals(expected)
    else:
        assert kept.tolist() == expected.column("1").to_pylist()


@pytest.mark.parametrize("values", [9, 10, 11, 26, 58, 59], ids=lambda n: f"row-of-{n + 6}-bytes")
def test_every_byte_of_a_row_lands_in_its_column(values):
    # Timestamp, sequence number and payload are copied as one row of values + 6 bytes.
    processor, identifier = announce([(n, f"p{n}", primitive("u8")) for n in range(1, values + 1)])
    payloads = [bytes((17 * row + n) % 256 for n in range(values)) for row in range(3)]
    processor.process_packets(
        [data_packet(identifier, 0x01020304 * (row + 1), 0x0506 + row, payload) for row, payload in enumerate(payloads)]
    )
    table = processor.get_parameter_set(identifier).flush_to_arrow_table()
    assert table.column("__timestamp").to_pylist() == [0x01020304, 0x02040608, 0x0306090C]
    assert table.column("__sequence_number").to_pylist() == [0x0506, 0x0507, 0x0508]
    assert [table.column(str(n + 1)).to_pylist() for n in range(values)] == [list(column) for column in zip(*payloads)]
