"""Rolling Parquet files of live decoding: complete under their final names
only, durable at every sync, completed by recover after a crash."""

import os
import subprocess
import sys

import pyarrow as pa
import pyarrow.parquet as pq
import pytest

from kvar_stream.recovery import recover
from kvar_stream.rolling import RollingParquet, read_live


def rows(start, count):
    return pa.table({"__sequence": pa.array(range(start, start + count), pa.int64())})


def final_files(directory):
    return sorted(name for name in os.listdir(directory) if not name.startswith("."))


def sequences(directory):
    return pq.read_table(directory).column("__sequence").to_pylist()


@pytest.mark.parametrize(
    "rotate_seconds, rotate_bytes, files",
    [
        (3600, 1 << 30, 1),  # neither: one file
        (0, 1 << 30, 3),  # by time: every tick closes the file
        (3600, 1, 3),  # by size: every sync passes the limit
    ],
    ids=["no-rotation", "by-time", "by-size"],
)
def test_files_are_complete_under_final_names_only(tmp_path, rotate_seconds, rotate_bytes, files):
    output = RollingParquet(tmp_path, rotate_seconds=rotate_seconds, rotate_bytes=rotate_bytes)
    for number in range(3):
        output.write("imu", rows(number * 10, 10))
        output.sync()
        output.tick()
        # Whatever carries a final name can be read while writing goes on.
        for path in (tmp_path / "imu").glob("*.parquet"):
            pq.read_table(path)
    written = output.close()
    assert len(written) == files
    assert final_files(tmp_path / "imu") == sorted(path.name for path in written)
    assert sequences(tmp_path / "imu") == list(range(30))


def test_rows_synced_before_a_crash_are_recovered_once(tmp_path):
    output = RollingParquet(tmp_path, rotate_seconds=3600)
    output.write("imu", rows(0, 10))
    output.sync()
    output.write("imu", rows(10, 5))
    output.sync()
    output.write("imu", rows(15, 5))  # not synced: lost with the process
    output.wait()
    # The process dies here: no close, nothing under a final name yet.
    assert final_files(tmp_path / "imu") == []
    [completed] = recover(tmp_path).completed
    assert sequences(completed) == list(range(15))
    assert recover(tmp_path).completed == []
    assert final_files(tmp_path / "imu") == [completed.name] == os.listdir(tmp_path / "imu")


def test_segments_of_a_file_already_written_are_only_removed(tmp_path):
    output = RollingParquet(tmp_path, rotate_seconds=3600)
    output.write("imu", rows(0, 10))
    output.sync()
    output.wait()
    segments = sorted((tmp_path / "imu").iterdir())
    kept = [(path, path.read_bytes()) for path in segments]
    [written] = output.close()
    # The process died after writing the file, before removing its segments.
    for path, content in kept:
        path.write_bytes(content)
    assert recover(tmp_path).completed == []
    assert os.listdir(tmp_path / "imu") == [written.name]
    assert sequences(written) == list(range(10))


def test_two_writers_in_one_directory_never_share_a_name(tmp_path):
    first, second = RollingParquet(tmp_path), RollingParquet(tmp_path)
    for output, start in ((first, 0), (second, 100)):
        output.write("imu", rows(start, 3))
    assert {path.name for path in first.close()}.isdisjoint(path.name for path in second.close())
    assert sorted(sequences(tmp_path / "imu")) == [0, 1, 2, 100, 101, 102]


def test_a_leftover_that_cannot_be_read_is_set_aside_and_the_rest_recovered(tmp_path):
    output = RollingParquet(tmp_path, rotate_seconds=3600)
    for number in range(3):
        for key in ("engine", "imu", "power"):
            output.write(key, rows(10 * number, 10))
        output.sync()
    output.wait()
    # The process died; a segment of imu's was damaged on disk since.
    [damaged] = [path for path in (tmp_path / "imu").iterdir() if path.name.endswith(".2.arrow")]
    damaged.write_bytes(b"not an Arrow file")

    result = subprocess.run(
        [sys.executable, "-m", "kvar_stream", "recover", str(tmp_path), "-q"], capture_output=True, text=True
    )
    assert result.returncode == 3
    assert result.stderr.splitlines()[-1] == (
        f"partial success: 1 leftover segment could not be read and was set aside ({damaged}.damaged)"
    )
    assert damaged.with_name(damaged.name + ".damaged").read_bytes() == b"not an Arrow file"
    assert sequences(tmp_path / "engine") == sequences(tmp_path / "power") == list(range(30))
    assert sequences(tmp_path / "imu") == list(range(10)) + list(range(20, 30))


def test_a_live_session_starts_beside_a_leftover_that_cannot_be_read(tmp_path):
    from kvar_stream import LiveSession, ParameterMap

    (tmp_path / "imu").mkdir()
    (tmp_path / "imu" / ".imu-20240101T000000Z-0dead000-0001.parquet.1.arrow").write_bytes(b"\0" * 64)
    session = LiveSession(ParameterMap(), tmp_path)
    summary = session.close({})
    assert [path.name for path in session.recovery.set_aside] == [
        ".imu-20240101T000000Z-0dead000-0001.parquet.1.arrow.damaged"
    ]
    assert summary.live is not None and summary.live.files == []


def test_read_live_gives_every_row_on_disk_once(tmp_path):
    output = RollingParquet(tmp_path, rotate_seconds=0)
    output.write("imu", rows(0, 10))
    output.sync()
    output.tick()  # the first file is complete
    output.write("imu", rows(10, 5))
    output.sync()
    output.write("imu", rows(15, 5))
    output.sync()
    output.write("imu", rows(20, 5))  # not synced yet: not on disk
    output.wait()
    assert read_live(tmp_path, "imu").column("__sequence").to_pylist() == list(range(20))
    # A file completed whose segments are not yet removed: its rows count once.
    segments = {path: path.read_bytes() for path in (tmp_path / "imu").iterdir() if path.name.endswith(".arrow")}
    output.close()
    for path, content in segments.items():
        path.write_bytes(content)
    assert read_live(tmp_path, "imu").column("__sequence").to_pylist() == list(range(25))
