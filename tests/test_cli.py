"""The kvar-stream command, run as users run it: simulate, info, decode, plot."""

import json
import os
import pty
import subprocess
import sys
from pathlib import Path

import duckdb
import pandas as pd
import polars as pl
import pyarrow.feather as feather
import pyarrow.parquet as pq
import pytest

VEHICLE = str(Path(__file__).parents[1] / "examples" / "vehicle.toml")
DIAGNOSTIC = b"New FixedSizeParameter: "


def kvar_stream(*arguments, cwd, check_status=None):
    result = subprocess.run([sys.executable, "-m", "kvar_stream", *map(str, arguments)], cwd=cwd,
                            capture_output=True, timeout=300)
    if check_status is not None:
        assert result.returncode == check_status, result.stderr.decode()
    return result


@pytest.fixture(scope="module")
def simulated(tmp_path_factory):
    directory = tmp_path_factory.mktemp("cli")
    kvar_stream("simulate", "--map", VEHICLE, "-o", "vehicle.pcapng", "--duration", "3s", "--loss", "0.02",
                "--events", "1s", cwd=directory, check_status=0)
    return directory


def test_decode_writes_files_that_pandas_polars_and_duckdb_read_alike(simulated):
    kvar_stream("decode", "vehicle.pcapng", "--map", VEHICLE, "-o", "out", cwd=simulated, check_status=0)
    out = simulated / "out"
    assert sorted(path.name for path in out.iterdir()) == ["engine.parquet", "events.parquet", "imu.parquet",
                                                           "power.parquet", "summary.json"]
    path = out / "imu.parquet"
    table = pq.read_table(path)
    assert table.schema.field("accel_x").metadata[b"unit"] == b"m/s2"
    frame = pd.read_parquet(path)
    assert frame.equals(pl.read_parquet(path).to_pandas())
    from_duckdb = duckdb.sql(f"select accel_x, __sequence, __time from '{path}'").df()
    assert from_duckdb["accel_x"].tolist() == frame["accel_x"].tolist()
    assert from_duckdb["__sequence"].tolist() == frame["__sequence"].tolist()
    # Parquet has no duration type: DuckDB reads the number of milliseconds.
    assert from_duckdb["__time"].tolist() == frame["__time"].astype("int64").tolist()
    summary = json.loads((out / "summary.json").read_text())
    assert summary["counters"]["received_events_packets"] == 3
    assert set(summary["counters"]) >= {"received_data_packets", "received_unresolved_data_packets"}
    assert sum(named_set["losses"]["lost"] for named_set in summary["sets"]) > 0


@pytest.mark.parametrize("output_format, read", [("feather", lambda path: feather.read_table(path).to_pandas()),
                                                 ("csv", lambda path: pd.read_csv(path))],
                         ids=["feather", "csv"])
def test_other_formats(simulated, output_format, read):
    kvar_stream("decode", "vehicle.pcapng", "-m", VEHICLE, "-o", output_format, "-f", output_format, "--physical",
                cwd=simulated, check_status=0)
    table = read(simulated / output_format / f"engine.{output_format}")
    assert len(table) == 31
    assert list(table["running"])[:3] == [False, True, True]


def test_decode_refuses_an_earlier_runs_directory_and_overwrite_replaces_its_files(simulated):
    kvar_stream("decode", "vehicle.pcapng", "-m", VEHICLE, "-o", "again", cwd=simulated, check_status=0)
    refused = kvar_stream("decode", "vehicle.pcapng", "-m", VEHICLE, "-o", "again", "-f", "csv", cwd=simulated,
                          check_status=1)
    assert b"again: holds the output of an earlier run (its summary.json lists 4 files); give --overwrite" \
        in refused.stderr
    kvar_stream("decode", "vehicle.pcapng", "-m", VEHICLE, "-o", "again", "-f", "csv", "--overwrite",
                cwd=simulated, check_status=0)
    # No .parquet file of the earlier run is left beside the .csv files.
    assert sorted(path.name for path in (simulated / "again").iterdir()) == [
        "engine.csv", "events.csv", "imu.csv", "power.csv", "summary.json"]


def run_in_terminal(arguments, cwd):
    """Runs the command with standard output on a pseudo-terminal; returns what it showed there and stderr."""
    primary, secondary = pty.openpty()
    process = subprocess.Popen([sys.executable, "-m", "kvar_stream", *arguments], cwd=cwd, stdout=secondary,
                               stderr=subprocess.PIPE)
    os.close(secondary)
    shown = b""
    while True:
        try:
            chunk = os.read(primary, 65536)
        except OSError:  # the terminal closes with the process
            break
        if not chunk:
            break
        shown += chunk
    stderr = process.stderr.read()
    process.wait(timeout=300)
    os.close(primary)
    return shown, stderr, process.returncode


@pytest.mark.parametrize("terminal", [False, True], ids=["pipe", "terminal"])
@pytest.mark.parametrize("verbose", [False, True], ids=["quiet", "verbose"])
def test_diagnostic_lines_stay_out_of_standard_output(simulated, terminal, verbose):
    arguments = ["info", "vehicle.pcapng", "--map", VEHICLE, "--json"] + (["--verbose"] if verbose else [])
    if terminal:
        stdout, stderr, status = run_in_terminal(arguments, simulated)
    else:
        result = kvar_stream(*arguments, cwd=simulated)
        stdout, stderr, status = result.stdout, result.stderr, result.returncode
    assert status == 0
    assert DIAGNOSTIC not in stdout
    assert json.loads(stdout)["counters"]["received_identifier_packets"] > 0
    # Two lines per parameter slot: 3 + 2 + 1 columns' parameters in three sets.
    assert stderr.count(DIAGNOSTIC) == (6 if verbose else 0)


def test_a_truncated_capture_is_a_partial_success(simulated):
    data = (simulated / "vehicle.pcapng").read_bytes()
    (simulated / "cut.pcapng").write_bytes(data[:len(data) // 2])
    result = kvar_stream("decode", "cut.pcapng", "-m", VEHICLE, "-o", "cut", cwd=simulated, check_status=3)
    assert b"the file ends inside a block; the packets before it were decoded" in result.stderr
    summary = json.loads((simulated / "cut" / "summary.json").read_text())
    assert "cut.pcapng: offset " in summary["capture"]["errors"][0]
    assert pq.read_table(simulated / "cut" / "imu.parquet").num_rows > 100


@pytest.mark.parametrize("arguments, status, message", [
    (["decode", "vehicle.pcapng", "-m", "missing.toml", "-o", "x"], 1, b"missing.toml: cannot be read"),
    (["decode", "vehicle.pcapng", "-o", "x"], 2, b"the following arguments are required: --map/-m"),
    (["info", "nothing.pcapng"], 1, b"nothing.pcapng"),
    (["simulate", "-m", VEHICLE], 2, b"nothing to write: give --output, --udp or --cobs"),
    (["serial", "/dev/no-such-port", "-m", VEHICLE, "-o", "x"], 1, b"/dev/no-such-port"),
    (["listen", "-p", "0", "--bind", "192.0.2.1", "-m", VEHICLE, "-o", "x"], 1, b"cannot listen on 192.0.2.1:0"),
], ids=["bad-map", "usage", "missing-capture", "simulate-to-nowhere", "missing-port", "address-not-here"])
def test_failures_have_their_exit_status(simulated, arguments, status, message):
    result = kvar_stream(*arguments, cwd=simulated, check_status=status)
    assert message in result.stderr


def test_plot_from_a_capture_and_from_decoded_files(simulated):
    kvar_stream("plot", "vehicle.pcapng", "-m", VEHICLE, "-p", "rpm", "-p", "accel", "-o", "capture.png",
                cwd=simulated, check_status=0)
    kvar_stream("decode", "vehicle.pcapng", "-m", VEHICLE, "-o", "plotted", cwd=simulated, check_status=0)
    kvar_stream("plot", "plotted", "-p", "coolant", "-o", "files.png", cwd=simulated, check_status=0)
    for name in ("capture.png", "files.png"):
        assert (simulated / name).read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    result = kvar_stream("plot", "plotted", "-p", "nothing", "-o", "x.png", cwd=simulated, check_status=1)
    assert b"no column 'nothing'" in result.stderr


def test_simulate_and_decode_a_map_of_every_type(tmp_path):
    every_type = Path(__file__).parent / "maps" / "every_type.toml"
    kvar_stream("simulate", "--map", every_type, "-o", "all.pcapng", "--duration", "3s", cwd=tmp_path,
                check_status=0)
    kvar_stream("decode", "all.pcapng", "--map", every_type, "-o", "out", cwd=tmp_path, check_status=0)
    integers = pq.read_table(tmp_path / "out" / "integers.parquet")
    assert integers.num_rows > 0 and integers.column_names[-8:] == [
        "small", "byte", "short", "word", "signed_count", "count", "big", "huge"]
    assert min(integers["small"].to_pylist()) < 0
