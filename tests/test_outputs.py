"""Writing decoded tables to files: encodings, text for CSV, row groups and
errors; a run's files appear whole or not at all, other runs' output is kept
unless overwritten, and any number of sets is written."""

import json
import re
import signal

import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.feather as feather
import pyarrow.parquet as pq
import pytest
from conftest import run_python

from kvar_stream import outputs
from kvar_stream.mapfile import EVENTS
from kvar_stream.outputs import OutputDirectory

TABLE = pa.table(
    {
        "__device_time": pa.array([10, 11, 13], pa.int64()),
        "__time": pa.array([10, 11, 13], pa.duration("ms")),
        "__capture_time": pa.array([1, None, 3], pa.timestamp("ns", "UTC")),
        "rpm": pa.array([800, 810, 805], pa.uint16()),
        "coolant": pa.array([80.5, 80.25, None], pa.float32()),
        "running": pa.array([True, False, True]),
        "param_40": pa.array([b"\x00\xff\x10", None, b"abc"], pa.binary(3)),
        "payload": pa.array([b"", b"\x01\x02", None], pa.binary()),
    }
)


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
    text = pa_csv.read_csv(
        tmp_path / "set.csv",
        convert_options=pa_csv.ConvertOptions(
            column_types={"param_40": pa.string(), "payload": pa.string()}, strings_can_be_null=True
        ),
    )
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


def run(directory, key_tables, summary=None, **options):
    """One run's output: tables written in turn under their keys, then close."""
    output = OutputDirectory(directory, **options)
    for key, table in key_tables:
        output.write(key, table)
    return output.close(summary)


def listing(directory):
    return sorted(str(path.relative_to(directory)) for path in directory.rglob("*") if path.is_file())


def test_files_take_their_names_only_when_the_run_is_complete(tmp_path):
    output = OutputDirectory(tmp_path, row_group_rows=1)
    output.write("set", TABLE)
    output.write(EVENTS, TABLE)
    output._writer.wait()
    # Written, but only in the run's hidden staging directory, which readers skip.
    assert [path.name[: len(".staging-")] for path in tmp_path.iterdir()] == [".staging-"]
    written = output.close({"events": 3})
    assert [path.name for path in written] == ["set.parquet", "events.parquet", "summary.json"]
    assert listing(tmp_path) == ["events.parquet", "set.parquet", "summary.json"]
    assert json.loads((tmp_path / "summary.json").read_text()) == {
        "events": 3,
        "files": ["set.parquet", "events.parquet"],
    }


KILLED_RUN = """
    import os, signal
    import pyarrow as pa
    from kvar_stream.outputs import OutputDirectory
    output = OutputDirectory({directory!r}, row_group_rows=1{options})
    for number in range(20):
        output.write("set", pa.table({{"value": list(range(1000))}}))
    output._writer.wait()
    os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize("earlier", [False, True], ids=["fresh", "over-an-earlier-run"])
def test_a_killed_run_leaves_nothing_under_a_final_name(tmp_path, earlier):
    if earlier:
        run(tmp_path, [("set", TABLE), (EVENTS, TABLE)], {"run": "earlier"})
    before = {name: (tmp_path / name).read_bytes() for name in listing(tmp_path)}
    options = ", overwrite=True" if earlier else ""
    result = run_python(KILLED_RUN.format(directory=str(tmp_path), options=options), tmp_path)
    assert result.returncode == -signal.SIGKILL, result.stderr
    assert {
        name: (tmp_path / name).read_bytes() for name in listing(tmp_path) if not name.startswith(".staging-")
    } == before


@pytest.mark.parametrize(
    "earlier, message",
    [
        (
            {"summary.json": '{"files": ["set.parquet"]}', "set.parquet": ""},
            "holds the output of an earlier run (its summary.json lists 1 file); give --overwrite",
        ),
        ({"notes.txt": "mine"}, "holds files but no run's summary.json (notes.txt); give --overwrite"),
        ({"summary.json": "{not json"}, "summary.json: cannot be read"),
        # A summary must not make --overwrite remove anything outside the directory.
        ({"summary.json": '{"files": ["../outside.txt"]}'}, "'../outside.txt' is not the name of a run's file"),
    ],
    ids=["earlier-run", "other-files", "unreadable-summary", "file-outside"],
)
def test_a_directory_with_other_output_is_refused(tmp_path, earlier, message):
    directory = tmp_path / "out"
    directory.mkdir()
    for name, text in earlier.items():
        (directory / name).write_text(text)
    (tmp_path / "outside.txt").write_text("keep")
    with pytest.raises(outputs.OutputConflict, match=re.escape(message)):
        OutputDirectory(directory)
    assert sorted(path.name for path in directory.iterdir()) == sorted(earlier)
    assert (tmp_path / "outside.txt").read_text() == "keep"


@pytest.mark.parametrize("listed", [True, False], ids=["files-listed", "summary-of-an-older-version"])
def test_overwrite_replaces_the_earlier_runs_files_and_only_those(tmp_path, listed):
    run(
        tmp_path,
        [("kept", TABLE), ("dropped", TABLE), (EVENTS, TABLE)],
        {"sets": [{"name": "kept"}, {"name": "dropped"}]},
    )
    if not listed:
        summary = json.loads((tmp_path / "summary.json").read_text())
        del summary["files"]
        (tmp_path / "summary.json").write_text(json.dumps(summary))
    (tmp_path / "notes.txt").write_text("mine")
    run(tmp_path, [("kept", TABLE.slice(1))], {"sets": [{"name": "kept"}]}, output_format="feather", overwrite=True)
    assert listing(tmp_path) == ["kept.feather", "notes.txt", "summary.json"]
    assert feather.read_table(tmp_path / "kept.feather").equals(TABLE.slice(1))


@pytest.mark.parametrize("output_format", ["parquet", "feather", "csv"])
def test_sets_beyond_the_open_files_are_spilled_and_written_whole(tmp_path, output_format):
    keys = [f"set{number}" for number in range(5)]
    pieces = [TABLE.slice(start, 1) for start in range(3)]
    writes = [(key, piece) for piece in pieces for key in keys] + [("empty", TABLE.slice(0, 0))]
    for directory, open_files in (("pooled", 2), ("open", 6)):
        run(tmp_path / directory, writes, output_format=output_format, row_group_rows=1, open_files=open_files)
    assert listing(tmp_path / "pooled") == listing(tmp_path / "open")
    for key in keys + ["empty"]:
        name = f"{key}.{output_format}"
        assert (tmp_path / "pooled" / name).read_bytes() == (tmp_path / "open" / name).read_bytes(), name


MANY_SETS = """
    import resource
    import pyarrow as pa
    from kvar_stream.outputs import OutputDirectory
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))
    output = OutputDirectory("out", row_group_rows=1)
    for round in range(2):
        for number in range(1500):
            output.write(f"set_{{number:04X}}", pa.table({{"value": [number, round]}}))
    print(len(output.close({{}})))
"""


def test_any_number_of_sets_is_written_with_few_open_files(tmp_path):
    # 1,500 sets, as a capture may announce, against 256 open files in all.
    result = run_python(MANY_SETS.format(), tmp_path, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "1501\n"
    assert pq.read_table(tmp_path / "out" / "set_05DB.parquet").column("value").to_pylist() == [1499, 0, 1499, 1]
