"""kvar-stream decode over many captures on Dask: the dataset equals decoding
the captures one by one, and a failing capture does not fail the others."""

import json
import subprocess
import sys
from pathlib import Path

import pyarrow.parquet as pq
import pytest

from kvar_stream import Duration, Simulation, decode_capture, load_map, simulate

distributed = pytest.importorskip("dask.distributed")

VEHICLE = str(Path(__file__).parents[1] / "examples" / "vehicle.toml")
TIMEOUT = 300


def kvar_stream(*arguments, cwd):
    return subprocess.run([sys.executable, "-m", "kvar_stream", *map(str, arguments)], cwd=cwd,
                          capture_output=True, timeout=TIMEOUT)


@pytest.fixture(scope="module")
def fleet(tmp_path_factory):
    """Three devices' captures (one with losses, reordering and a reset) and
    a truncated one, in directories of their own."""
    root = tmp_path_factory.mktemp("fleet")
    parameter_map = load_map(VEHICLE)
    options = [Simulation(duration=Duration.parse("2 s"), seed=1),
               Simulation(duration=Duration.parse("2 s"), seed=2, loss=0.05, reorder=0.05,
                          resets=(Duration.parse("1 s"),)),
               Simulation(duration=Duration.parse("3 s"), seed=3, events=Duration.parse("1 s"))]
    for number, option in enumerate(options, 1):
        (root / f"device{number}").mkdir()
        simulate(parameter_map, root / f"device{number}" / "trip.pcapng", option)
    data = (root / "device3" / "trip.pcapng").read_bytes()
    (root / "device3" / "cut.pcapng").write_bytes(data[:len(data) // 2])
    return root


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=":0") as local:
        yield local


def test_the_dataset_equals_decoding_each_capture_alone(fleet, cluster, tmp_path):
    result = kvar_stream("decode", f"{fleet}/*/*.pcapng", "-m", VEHICLE, "-o", tmp_path / "out",
                         "--scheduler", cluster.scheduler_address, cwd=fleet)
    # The truncated capture is decoded up to its damage: a partial success.
    assert result.returncode == 3, result.stderr.decode()
    summary = json.loads((tmp_path / "out" / "summary.json").read_text())
    statuses = {entry["name"]: entry["status"] for entry in summary["captures"]}
    assert statuses == {"device1.trip": "complete", "device2.trip": "complete", "device3.cut": "partial",
                        "device3.trip": "complete"}

    parameter_map = load_map(VEHICLE)
    counters = dict.fromkeys(summary["counters"], 0)
    for entry in summary["captures"]:
        alone = decode_capture(entry["file"], parameter_map, tmp_path / "alone" / entry["name"])
        alone_summary = json.loads((tmp_path / "alone" / entry["name"] / "summary.json").read_text())
        # Alone, "files" lists the files of that directory; the fleet lists its partitions beside the summary.
        assert [f"{Path(name).stem}/capture={entry['name']}/part-0.parquet"
                for name in alone_summary.pop("files")] == entry["files"]
        assert entry["summary"] == alone_summary
        for name in counters:
            counters[name] += alone.summary["counters"][name]
        for path in alone.files:
            if path.suffix == ".parquet":
                part = tmp_path / "out" / path.stem / f"capture={entry['name']}" / "part-0.parquet"
                assert pq.ParquetFile(part).read().equals(pq.read_table(path)), part
    assert summary["counters"] == counters
    imu = pq.read_table(tmp_path / "out" / "imu")
    assert sorted(set(imu.column("capture").to_pylist())) == sorted(statuses)
    assert [path.name for path in (tmp_path / "out").iterdir() if path.name.startswith(".")] == []


def test_a_failing_capture_is_reported_and_the_others_decoded(fleet, tmp_path):
    result = kvar_stream("decode", fleet / "device1" / "trip.pcapng", fleet / "missing.pcapng", "-m", VEHICLE,
                         "-o", tmp_path, "--workers", 2, cwd=fleet)
    assert result.returncode == 3
    assert b"missing.pcapng: FileNotFoundError" in result.stderr
    summary = json.loads((tmp_path / "summary.json").read_text())
    assert [entry["status"] for entry in summary["captures"]] == ["complete", "failed"]
    assert summary["failed"] == 1
    rows = sum(named_set["rows"] for named_set in summary["captures"][0]["summary"]["sets"])
    assert sum(pq.read_metadata(path).num_rows for path in tmp_path.glob("*/capture=device1.trip/*.parquet")
               if path.parts[-3] != "events") == rows
