"""Output directories that several runs and processes meet in: a live run's
claim on its files, two runs at once, links planted inside, a decode's
directory, and a disk that fills up."""

import fcntl
import json
import os
import re
import resource
import subprocess
import sys
import threading
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from kvar_stream import rundir
from kvar_stream.atomic import opened_directory
from kvar_stream.outputs import OutputConflict, OutputDirectory
from kvar_stream.ownership import RunLock
from kvar_stream.recovery import recover
from kvar_stream.rolling import RollingParquet

VEHICLE = str(Path(__file__).parents[1] / "examples" / "vehicle.toml")


def kvar_stream(*arguments, cwd, file_size=None):
    """Runs the command; file_size: the most bytes it may write to a file,
    as on a disk that is full beyond them."""

    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))

    return subprocess.run(
        [sys.executable, "-m", "kvar_stream", *map(str, arguments)],
        cwd=cwd,
        capture_output=True,
        timeout=300,
        preexec_fn=limit if file_size is not None else None,
    )


@pytest.fixture(scope="module")
def capture(tmp_path_factory):
    directory = tmp_path_factory.mktemp("runs")
    result = kvar_stream("simulate", "-m", VEHICLE, "-o", "vehicle.pcapng", "--duration", "20s", cwd=directory)
    assert result.returncode == 0, result.stderr.decode()
    return directory / "vehicle.pcapng"


def rows(start, count):
    return pa.table({"__sequence": pa.array(range(start, start + count), pa.int64())})


def synced(directory, run=None, count=10):
    """A live writer killed after one sync: the segments of one file in DIR/imu."""
    output = RollingParquet(directory, rotate_seconds=3600, run=run)
    output.write("imu", rows(0, count))
    output.sync()
    output.wait()
    return output


def test_recover_leaves_the_files_of_a_living_run_alone(tmp_path):
    dead = synced(tmp_path, run="0dead000").keys["imu"].file.name
    with opened_directory(tmp_path) as directory:
        lock = RunLock(directory, "a11ce000", {"pid": os.getpid(), "command": "listen"})
    living = synced(tmp_path, run="a11ce000").keys["imu"].file.name
    # The living run is writing its file from its segments just now.
    (tmp_path / "imu" / f".{living}.part").write_bytes(b"half a file")
    owned = sorted(name for name in os.listdir(tmp_path / "imu") if "a11ce000" in name)

    result = recover(tmp_path)
    assert [path.name for path in result.completed] == [dead]
    assert result.running == [f"listen (process {os.getpid()})"]
    assert sorted(name for name in os.listdir(tmp_path / "imu") if "a11ce000" in name) == owned

    lock.release(clean=False)  # its process died
    assert [path.name for path in recover(tmp_path).completed] == [living]
    assert sorted(os.listdir(tmp_path / "imu")) == sorted([dead, living])
    assert pq.read_table(tmp_path / "imu").num_rows == 20


def test_while_one_run_commits_no_other_can_check_or_commit(tmp_path, monkeypatch):
    first, second = OutputDirectory(tmp_path / "out"), OutputDirectory(tmp_path / "out")
    for output, start in ((first, 0), (second, 100)):
        output.write("imu", rows(start, 10))
    committing, go_on = threading.Event(), threading.Event()
    write_json = rundir.write_json

    def slow_summary(path, document):
        committing.set()
        go_on.wait(60)
        write_json(path, document)

    monkeypatch.setattr(rundir, "write_json", slow_summary)
    closing = threading.Thread(target=first.close)
    closing.start()
    try:
        committing.wait(60)
        # The first run is between its check and its summary: the directory is its own.
        with opened_directory(tmp_path / "out") as directory, pytest.raises(BlockingIOError):
            fcntl.flock(directory, fcntl.LOCK_EX | fcntl.LOCK_NB)
    finally:
        go_on.set()
        closing.join()
    monkeypatch.setattr(rundir, "write_json", write_json)
    with pytest.raises(OutputConflict, match="another run wrote its output here while this one ran"):
        second.close()
    assert json.loads((tmp_path / "out" / "summary.json").read_text())["files"] == ["imu.parquet", "columns.parquet"]
    assert pq.read_table(tmp_path / "out" / "imu.parquet").column("__sequence").to_pylist() == list(range(10))


def plant_victim(tmp_path):
    """A file outside the output directory, and a folder of it."""
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "victim.parquet").write_bytes(b"precious")
    return tmp_path / "elsewhere" / "victim.parquet"


def linked_folder_named_by_the_summary(tmp_path, capture):
    assert kvar_stream("decode", capture, "-m", VEHICLE, "-o", "out", cwd=tmp_path).returncode == 0
    (tmp_path / "out" / "linked").symlink_to(tmp_path / "elsewhere")
    summary = json.loads((tmp_path / "out" / "summary.json").read_text())
    summary["files"].append("linked/victim.parquet")
    (tmp_path / "out" / "summary.json").write_text(json.dumps(summary))
    return ["decode", capture, "-m", VEHICLE, "-o", "out", "--overwrite"], 0


def planted_summary_part(tmp_path, capture):
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / ".summary.json.part").symlink_to(tmp_path / "elsewhere" / "victim.parquet")
    return ["decode", capture, "-m", VEHICLE, "-o", "out"], 0


def leftovers_in_a_linked_folder(tmp_path, capture):
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "imu").symlink_to(tmp_path / "elsewhere")
    # What recover takes for leftovers of a dead run, had it followed the link.
    (tmp_path / "elsewhere" / ".victim.parquet.part").write_bytes(b"precious")
    (tmp_path / "elsewhere" / ".imu-20240101T000000Z-0dead000-0001.parquet.1.arrow").write_bytes(b"precious")
    return ["recover", "out"], 0


@pytest.mark.parametrize(
    "plant",
    [linked_folder_named_by_the_summary, planted_summary_part, leftovers_in_a_linked_folder],
    ids=["decode-overwrite", "decode-summary-part", "recover"],
)
def test_nothing_outside_the_output_directory_is_written_or_removed_through_a_link(tmp_path, capture, plant):
    victim = plant_victim(tmp_path)
    arguments, status = plant(tmp_path, capture)
    outside = {path.name: path.read_bytes() for path in victim.parent.iterdir()}
    result = kvar_stream(*arguments, cwd=tmp_path)
    assert result.returncode == status, result.stderr.decode()
    assert {path.name: path.read_bytes() for path in victim.parent.iterdir()} == outside


def test_a_live_run_writes_no_set_through_a_link(tmp_path):
    victim = plant_victim(tmp_path)
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "imu").symlink_to(victim.parent)
    output = RollingParquet(tmp_path / "out")
    with pytest.raises(OSError, match="Too many levels of symbolic links") as raised:  # ELOOP
        output.write("imu", rows(0, 10))
    assert raised.value.filename == str(tmp_path / "out" / "imu")
    output.close()
    assert os.listdir(victim.parent) == ["victim.parquet"]


def test_listen_refuses_a_decodes_directory(tmp_path, capture):
    assert kvar_stream("decode", capture, "-m", VEHICLE, "-o", "out", cwd=tmp_path).returncode == 0
    summary = (tmp_path / "out" / "summary.json").read_bytes()
    result = kvar_stream("listen", "-p", 0, "--bind", "127.0.0.1", "-m", VEHICLE, "-o", "out", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr.decode().splitlines() == [
        "error: out: holds the output of a decode (summary.json lists 4 files), not of a live run; give another "
        "directory"
    ]
    assert (tmp_path / "out" / "summary.json").read_bytes() == summary


def test_a_full_disk_is_named_and_costs_no_segment(tmp_path):
    # Three sets on disk as segments only; the imu's file will not fit.
    output = RollingParquet(tmp_path / "live", rotate_seconds=3600)
    for key, count in (("engine", 10), ("imu", 200_000), ("power", 10)):
        output.write(
            key,
            pa.table(
                {
                    "__sequence": pa.array(range(count), pa.int64()),
                    "value": pa.array([float(n) ** 0.5 for n in range(count)]),
                }
            ),
        )
    output.sync()
    output.wait()
    imu_segments = sorted(os.listdir(tmp_path / "live" / "imu"))

    full = kvar_stream("recover", "live", cwd=tmp_path, file_size=256 << 10)
    assert full.returncode == 1
    lines = full.stderr.decode().splitlines()
    assert lines[-1].startswith("error: live/imu/imu-")
    assert lines[-1].endswith(".parquet: larger than this process may write (see ulimit -f)")
    assert sorted(os.listdir(tmp_path / "live" / "imu")) == imu_segments
    assert (
        pq.read_table(tmp_path / "live" / "engine").num_rows
        == pq.read_table(tmp_path / "live" / "power").num_rows
        == 10
    )

    freed = kvar_stream("recover", "live", cwd=tmp_path)
    assert freed.returncode == 0
    assert "completed 1 file in live" in freed.stderr.decode().splitlines()
    assert pq.read_table(tmp_path / "live" / "imu").num_rows == 200_000


def test_a_decode_that_fills_the_disk_names_the_file(tmp_path, capture):
    result = kvar_stream("decode", capture, "-m", VEHICLE, "-o", "out", cwd=tmp_path, file_size=4 << 10)
    assert result.returncode == 1
    [line] = result.stderr.decode().splitlines()
    assert re.fullmatch(r"error: out/\S+: larger than this process may write \(see ulimit -f\)", line), line
