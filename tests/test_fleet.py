"""kvar-stream decode over many captures on Dask: the dataset equals decoding
the captures one by one, a failing capture does not fail the others, every
reader gives back the partition names of the summary, and runs into one
directory keep each other's files."""

import json
import re
import subprocess
import sys
import threading
from pathlib import Path

import duckdb
import polars as pl
import pyarrow.parquet as pq
import pytest

from kvar_stream import Duration, MapError, Simulation, decode_capture, load_map, simulate
from kvar_stream.fleet import capture_names, decode_fleet

distributed = pytest.importorskip("dask.distributed")

VEHICLE = str(Path(__file__).parents[1] / "examples" / "vehicle.toml")
TIMEOUT = 300


def kvar_stream(*arguments, cwd):
    return subprocess.run(
        [sys.executable, "-m", "kvar_stream", *map(str, arguments)], cwd=cwd, capture_output=True, timeout=TIMEOUT
    )


@pytest.fixture(scope="module")
def fleet(tmp_path_factory):
    """Three devices' captures (one with losses, reordering and a reset) and
    a truncated one, in directories of their own."""
    root = tmp_path_factory.mktemp("fleet")
    parameter_map = load_map(VEHICLE)
    options = [
        Simulation(duration=Duration.parse("2 s"), seed=1),
        Simulation(duration=Duration.parse("2 s"), seed=2, loss=0.05, reorder=0.05, resets=(Duration.parse("1 s"),)),
        Simulation(duration=Duration.parse("3 s"), seed=3, events=Duration.parse("1 s")),
    ]
    for number, option in enumerate(options, 1):
        (root / f"device{number}").mkdir()
        simulate(parameter_map, root / f"device{number}" / "trip.pcapng", option)
    data = (root / "device3" / "trip.pcapng").read_bytes()
    (root / "device3" / "cut.pcapng").write_bytes(data[: len(data) // 2])
    return root


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as local:
        yield local


def test_the_dataset_equals_decoding_each_capture_alone(fleet, cluster, tmp_path):
    result = kvar_stream(
        "decode",
        f"{fleet}/*/*.pcapng",
        "-m",
        VEHICLE,
        "-o",
        tmp_path / "out",
        "--scheduler",
        cluster.scheduler_address,
        cwd=fleet,
    )
    # The truncated capture is decoded up to its damage: a partial success.
    assert result.returncode == 3, result.stderr.decode()
    summary = json.loads((tmp_path / "out" / "summary.json").read_text())
    statuses = {entry["name"]: entry["status"] for entry in summary["captures"]}
    assert statuses == {
        "device1.trip": "complete",
        "device2.trip": "complete",
        "device3.cut": "partial",
        "device3.trip": "complete",
    }

    parameter_map = load_map(VEHICLE)
    counters = dict.fromkeys(summary["counters"], 0)
    for entry in summary["captures"]:
        alone = decode_capture(entry["file"], parameter_map, tmp_path / "alone" / entry["name"])
        alone_summary = json.loads((tmp_path / "alone" / entry["name"] / "summary.json").read_text())
        # Alone, "files" lists the files of that directory; the fleet lists its partitions beside the summary.
        assert [
            f"{Path(name).stem}/capture={entry['name']}/part-0.parquet" for name in alone_summary.pop("files")
        ] == entry["files"]
        assert entry["summary"] == alone_summary
        for name in counters:
            counters[name] += getattr(alone.summary.counters, name)
        for path in alone.files:
            if path.suffix == ".parquet":
                part = tmp_path / "out" / path.stem / f"capture={entry['name']}" / "part-0.parquet"
                assert pq.ParquetFile(part).read().equals(pq.read_table(path)), part
    assert summary["counters"] == counters
    imu = pq.read_table(tmp_path / "out" / "imu")
    assert sorted(set(imu.column("capture").to_pylist())) == sorted(statuses)
    assert [path.name for path in (tmp_path / "out").iterdir() if path.name.startswith(".")] == []


@pytest.mark.parametrize(
    "bad, error",
    [
        ("missing.pcapng", "missing.pcapng: No such file or directory"),
        # Not one record could be read: a failure, not a partial success.
        ("notes.pcapng", "notes.pcapng: offset 0: not a pcap or pcapng file"),
    ],
    ids=["missing", "not-a-capture"],
)
def test_a_failing_capture_is_reported_and_the_others_decoded(fleet, tmp_path, bad, error):
    (tmp_path / "notes.pcapng").write_text("not a capture\n")
    result = kvar_stream(
        "decode",
        fleet / "device1" / "trip.pcapng",
        tmp_path / bad,
        "-m",
        VEHICLE,
        "-o",
        tmp_path / "out",
        "--workers",
        2,
        cwd=fleet,
    )
    assert result.returncode == 3, result.stderr.decode()
    # One line that names the capture once, as a decode of it alone would.
    assert f"error: {tmp_path / error}" in result.stderr.decode().splitlines()
    tmp_path = tmp_path / "out"
    summary = json.loads((tmp_path / "summary.json").read_text())
    assert [entry["status"] for entry in summary["captures"]] == ["complete", "failed"]
    assert summary["failed"] == 1
    decoded = summary["captures"][0]
    rows = sum(named_set["rows"] for named_set in decoded["summary"]["sets"])
    assert (
        sum(
            pq.read_metadata(path).num_rows
            for path in tmp_path.glob(f"*/capture={decoded['name']}/*.parquet")
            if path.parts[-3] not in ("events", "columns")
        )
        == rows
    )


@pytest.mark.parametrize(
    "captures",
    [["-", "--workers", "2"], ["{fleet}/device1/trip.pcapng", "-"]],
    ids=["alone-with-workers", "among-others"],
)
def test_standard_input_is_not_given_to_a_cluster(fleet, tmp_path, captures):
    # The workers took "-" for a file: a stray one in the current directory was decoded instead.
    (tmp_path / "-").write_bytes((fleet / "device1" / "trip.pcapng").read_bytes())
    with open(fleet / "device2" / "trip.pcapng", "rb") as piped:
        result = subprocess.run(
            [sys.executable, "-m", "kvar_stream", "decode", *(c.format(fleet=fleet) for c in captures)]
            + ["-m", VEHICLE, "-o", "out"],
            cwd=tmp_path,
            stdin=piped,
            capture_output=True,
            timeout=TIMEOUT,
        )
    assert result.returncode == 2, result.stderr.decode()
    lines = result.stderr.decode().splitlines()
    assert len(lines) == 1 and "standard input ('-') cannot be decoded on a cluster" in lines[0], lines
    assert not (tmp_path / "out").exists()
    with pytest.raises(ValueError, match=r"standard input \('-'\) cannot be decoded on a cluster"):
        decode_fleet(["-"], VEHICLE, tmp_path / "library", workers=1)


def test_a_local_cluster_has_no_more_workers_than_captures(fleet, tmp_path, monkeypatch):
    # 16 workers for 2 captures took 1.1 GB and 6.2 s, against 135 MB and 1.3 s.
    started = []
    local_cluster = distributed.LocalCluster

    def counted(**options):
        started.append(options["n_workers"])
        return local_cluster(**options)

    monkeypatch.setattr(distributed, "LocalCluster", counted)
    captures = [fleet / "device1" / "trip.pcapng", fleet / "device2" / "trip.pcapng"]
    assert decode_fleet(captures, VEHICLE, tmp_path / "out", workers=8).complete
    assert started == [2]


@pytest.mark.parametrize(
    "paths, names",
    [
        (["a=b.pcapng", "trip%20x.pcapng", "a b.pcapng"], ["a_b", "trip_20x", "a_b-2"]),
        (["001.pcapng", "2024-05-01.pcapng", "-1.pcap"], ["c_001", "c_2024-05-01", "c_-1"]),
        (
            ["true.pcapng", "NaN.pcapng", "Infinity.pcapng", "nothing.pcapng"],
            ["c_true", "c_NaN", "c_Infinity", "nothing"],
        ),
        (["Trip.pcapng", "trip.pcapng"], ["Trip", "trip-2"]),
        (["d7/trip.pcapng", "d8/trip.pcapng", "d7/trip.pcap"], ["d7.trip", "d8.trip", "d7.trip-2"]),
        (["x" * 300 + ".pcapng"], ["x" * 200]),
    ],
    ids=["escaped", "numbers-and-dates", "value-words", "case", "directories", "long"],
)
def test_partition_names_are_plain_unique_text(paths, names):
    assert capture_names([Path("/captures") / path for path in paths]) == names


def read_partition_names(dataset):
    """The capture column as pyarrow, polars and DuckDB read it."""
    return [
        pq.read_table(dataset).column("capture").to_pylist(),
        pl.read_parquet(dataset)["capture"].to_list(),
        [
            row[0]
            for row in duckdb.sql(
                f"select capture from read_parquet('{dataset}/*/*.parquet', hive_partitioning = true)"
            ).fetchall()
        ],
    ]


@pytest.mark.parametrize(
    "stems",
    [["a=b", "trip%20x"], ["001", "002"], ["2024-05-01", "2024-05-02"], ["true", "false"]],
    ids=["escaped", "numbers", "dates", "booleans"],
)
def test_every_reader_gives_back_the_partition_names_of_the_summary(cluster, tmp_path, stems):
    parameter_map = load_map(VEHICLE)
    captures = []
    for stem in stems:
        captures.append(tmp_path / f"{stem}.pcapng")
        simulate(parameter_map, captures[-1], Simulation(duration=Duration.parse("300 ms")))
    result = decode_fleet(captures, VEHICLE, tmp_path / "out", address=cluster.scheduler_address)
    names = {entry["name"]: entry["file"] for entry in result.summary["captures"]}
    assert sorted(names.values()) == sorted(map(str, captures))
    for read in read_partition_names(tmp_path / "out" / "engine"):
        assert sorted(set(read)) == sorted(names)


@pytest.mark.parametrize(
    "name, message",
    [
        ("capture", "column 'capture' of parameter 'capture' would take the name of the partition column"),
        # DuckDB resolves column names without case.
        ("Capture", "column 'Capture' of parameter 'Capture' differs only in case from 'capture', the name of the "),
    ],
    ids=["same", "other-case"],
)
def test_a_parameter_named_like_the_partition_column_is_refused(tmp_path, name, message):
    mapped = tmp_path / "capture.toml"
    mapped.write_text(
        f'[[parameters]]\nid = 1\nname = "rpm"\ntype = "u16"\n\n[[parameters]]\nid = 2\nname = "{name}"\ntype = "u8"\n'
    )
    with pytest.raises(MapError, match=r"capture.toml: line 8: parameters\[1\].name: " + re.escape(message)):
        decode_fleet([tmp_path / "any.pcapng"], mapped, tmp_path / "out", workers=1)
    assert not (tmp_path / "out").exists()


def test_two_runs_into_one_directory_keep_each_others_captures(fleet, cluster, tmp_path):
    """The first run waits, with a capture decoded into its staging
    directory, until a second run has ended into the same directory."""
    first_done, second_done = threading.Event(), threading.Event()
    results = {}

    def first_run():
        def progress(done, total):
            first_done.set()
            assert second_done.wait(TIMEOUT)

        results["first"] = decode_fleet(
            [fleet / "device1" / "trip.pcapng", fleet / "device2" / "trip.pcapng"],
            VEHICLE,
            tmp_path,
            address=cluster.scheduler_address,
            progress=progress,
        )

    thread = threading.Thread(target=first_run)
    thread.start()
    try:
        assert first_done.wait(TIMEOUT)
        staging = list(tmp_path.glob(".staging-*"))
        second = decode_fleet([fleet / "device3" / "trip.pcapng"], VEHICLE, tmp_path, address=cluster.scheduler_address)
        assert second.complete
        assert list(tmp_path.glob(".staging-*")) == staging
    finally:
        second_done.set()
        thread.join(TIMEOUT)
    assert results["first"].complete
    summary = json.loads((tmp_path / "summary.json").read_text())
    assert sorted(entry["name"] for entry in summary["captures"]) == ["device1.trip", "device2.trip", "trip"]
    assert sorted(set(pq.read_table(tmp_path / "imu").column("capture").to_pylist())) == [
        "device1.trip",
        "device2.trip",
        "trip",
    ]
    assert sorted(path.relative_to(tmp_path).as_posix() for path in tmp_path.rglob("*.parquet")) == sorted(
        summary["files"]
    )
    assert not list(tmp_path.glob(".staging-*"))
