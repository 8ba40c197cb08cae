"""Writing decoded tables to files: encodings, text for CSV, row groups and errors."""

import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.parquet as pq
import pytest

from kvar_stream import outputs
from kvar_stream.outputs import OutputDirectory

TABLE = pa.table({
    "__device_time": pa.array([10, 11, 13], pa.int64()),
    "__time": pa.array([10, 11, 13], pa.duration("ms")),
    "__capture_time": pa.array([1, None, 3], pa.timestamp("ns", "UTC")),
    "rpm": pa.array([800, 810, 805], pa.uint16()),
    "coolant": pa.array([80.5, 80.25, None], pa.float32()),
    "running": pa.array([True, False, True]),
    "param_40": pa.array([b"\x00\xff\x10", None, b"abc"], pa.binary(3)),
    "payload": pa.array([b"", b"\x01\x02", None], pa.binary()),
})


def test_parquet_delta_encodes_integers_and_times_and_reads_back_equal(tmp_path):
    directory = OutputDirectory(tmp_path)
    directory.write("set", TABLE)
    directory.close()
    path = tmp_path / "set.parquet"
    assert pq.read_table(path).equals(TABLE)
    chunks = pq.ParquetFile(path).metadata.row_group(0)
    encodings = {chunks.column(i).path_in_schema: chunks.column(i).encodings for i in range(chunks.num_columns)}
    for name in ("__device_time", "__time", "__capture_time", "rpm"):
        assert "DELTA_BINARY_PACKED" in encodings[name], name
    assert "RLE_DICTIONARY" in encodings["payload"]
    assert {chunks.column(i).compression for i in range(chunks.num_columns)} == {"ZSTD"}


def test_csv_shows_bytes_as_hex_and_durations_in_seconds(tmp_path):
    directory = OutputDirectory(tmp_path, "csv")
    # A slice, as the concatenated pieces may hold.
    directory.write("set", TABLE.slice(1))
    directory.close()
    text = pa_csv.read_csv(tmp_path / "set.csv", convert_options=pa_csv.ConvertOptions(
        column_types={"param_40": pa.string(), "payload": pa.string()}, strings_can_be_null=True))
    assert text.column("param_40").to_pylist() == [None, "616263"]
    assert text.column("payload").to_pylist() == ["0102", None]
    assert text.column("__time").to_pylist() == [0.011, 0.013]


def test_rows_are_written_as_they_come_not_kept_to_the_end(tmp_path, monkeypatch):
    # Every set is written once the rows kept over all sets take more bytes
    # than allowed, before any of them has a whole row group.
    fast = pa.concat_tables([TABLE, TABLE])
    monkeypatch.setattr(outputs, "PENDING_BYTES", fast.nbytes + 1)
    directory = OutputDirectory(tmp_path, row_group_rows=7)
    for _ in range(4):
        directory.write("fast", fast)
        directory.write("slow", TABLE.slice(0, 1))
    directory.close()
    for key, rows in (("fast", 6), ("slow", 1)):
        metadata = pq.ParquetFile(tmp_path / f"{key}.parquet").metadata
        assert [metadata.row_group(i).num_rows for i in range(metadata.num_row_groups)] == [rows] * 4


def test_a_failed_write_is_raised_not_lost(tmp_path):
    directory = OutputDirectory(tmp_path, row_group_rows=1)
    directory.write("set", TABLE)
    with pytest.raises(ValueError, match="schema"):
        directory.write("set", TABLE.drop_columns(["rpm"]))
        directory.close()
