"""Sets on one time base: align against polars join_asof, DuckDB's ASOF JOIN
and numpy.interp on multi-device, multi-rate data with gaps and a reset, fed
in chunks of every size; then decoded captures, directories and the command."""

from pathlib import Path

import duckdb
import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq
import pytest

import kvar_stream.alignment as align_module
from kvar_stream import DeviceDecoder, Duration, PacketBatch, Simulation, load_map, simulate
from kvar_stream.alignment import AlignError, align
from kvar_stream.mapfile import loads_map

VEHICLE_PATH = Path(__file__).parents[1] / "examples" / "vehicle.toml"
MS = 1_000_000
EVERY = 10 * MS
TOLERANCE = 4 * MS
DEVICES = ("10.0.0.2:5005", "10.0.0.3:5005")
#: Set periods: 1 kHz, about 143 Hz and 20 Hz.
PERIODS = {"fast": 1 * MS, "slow": 7 * MS, "rare": 50 * MS}
WALL = 1_704_067_200_000_000_000
STATES = ["idle", "run", "stop"]


def _rows(rng, period, epoch):
    """Times of one set in one epoch: jittered, with lost runs; all of them
    1 more than a multiple of 4, so that no grid point (a multiple of 4) is
    equally far from two rows and nearest has one answer."""
    count = (2000 if epoch == 0 else 1500) * MS // period
    times = np.arange(count) * period + rng.integers(0, period // 4 + 1, count) + (epoch * rng.integers(0, 3 * MS))
    times = times // 4 * 4 + 1
    keep = np.ones(count, bool)
    for _ in range(3):
        start = rng.integers(0, count)
        keep[start : start + rng.integers(1, 12)] = False
    return np.unique(times[keep])


def capture(seed):
    """Tables by set, as the decoder gives them: both devices' rows mixed,
    each device with a reset (epoch 1) and its own wall-clock anchor."""
    rng = np.random.default_rng(seed)
    tables = {}
    for key, period in PERIODS.items():
        parts = []
        for number, source in enumerate(DEVICES):
            for epoch in (0, 1):
                times = _rows(rng, period, epoch)
                count = len(times)
                count_values = rng.integers(-30000, 30000, count).astype(np.int16)
                columns = {
                    "__source": pa.array([source] * count).dictionary_encode(),
                    "__epoch": pa.array(np.full(count, epoch, np.uint32)),
                    "__time": pa.array(times, pa.duration("ns")),
                    "__wall_time": pa.array(
                        times + WALL + number * 1000 + epoch * 3_000_000_000, pa.timestamp("ns", tz="UTC")
                    ),
                    "count": pa.array(count_values, mask=rng.random(count) < 0.05),
                    "level": pa.array(np.cumsum(rng.normal(0, 1, count))),
                    "mode": pa.array(rng.integers(0, 200, count).astype(np.uint8)),
                    "state": pa.array(rng.choice(STATES, count)),
                }
                parts.append(pa.table(columns))
        # Devices interleaved by time, as a collector receives them.
        table = pa.concat_tables(parts).combine_chunks()
        order = np.argsort(table.column("__wall_time").cast(pa.int64()).to_numpy(), kind="stable")
        tables[key] = table.take(order)
    return tables


def grid(tables):
    """The grid points per device and epoch: multiples of EVERY from the
    epoch's first row (of any set) to its last."""
    frames = [pl.from_arrow(table.select(["__source", "__epoch", "__time"])) for table in tables.values()]
    rows = pl.concat(frames).with_columns(pl.col("__source").cast(pl.String), pl.col("__time").cast(pl.Int64))
    points = []
    for (source, epoch), group in sorted(rows.group_by(["__source", "__epoch"]), key=lambda item: item[0]):
        first, last = group["__time"].min(), group["__time"].max()
        times = np.arange(-(-first // EVERY) * EVERY, last + 1, EVERY)
        points.append(pl.DataFrame({"__source": source, "__epoch": epoch, "t": times}))
    return pl.concat(points).with_columns(pl.col("__epoch").cast(pl.UInt32))


def set_frame(table):
    return pl.from_arrow(table).with_columns(
        pl.col("__source").cast(pl.String), pl.col("__time").dt.cast_time_unit("ns").cast(pl.Int64).alias("t")
    )


def aligned_frame(tables):
    return pl.concat([pl.from_arrow(table) for table in tables.values()]).with_columns(
        pl.col("__source").cast(pl.String), pl.col("__time").cast(pl.Int64).alias("t")
    )


@pytest.fixture(scope="module", params=[1, 2])
def data(request):
    return capture(request.param)


@pytest.fixture(scope="module", params=[7, 64 * 1024], ids=lambda rows: f"chunk{rows}")
def on_grid(request, data):
    """align onto the grid, fed and emptied in chunks of the given rows."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(align_module, "CHUNK_ROWS", request.param)
        patch.setattr(align_module, "EMIT_ROWS", request.param)
        patch.setattr(align_module, "TABLE_ROWS", request.param)
        result = align(data, every="10 ms", tolerance=TOLERANCE, methods={"mode": "nearest"})
    return result


def test_the_grid_restarts_at_every_reset_and_carries_device_and_wall_time(data, on_grid):
    assert sorted(on_grid) == list(DEVICES)
    got = aligned_frame(on_grid)
    assert got.select("__source", "__epoch", "t").equals(grid(data).sort("__source", "__epoch", "t"))
    # Wall time: device time plus the anchor of the epoch's first row.
    for number, source in enumerate(DEVICES):
        for epoch in (0, 1):
            mine = got.filter((pl.col("__source") == source) & (pl.col("__epoch") == epoch))
            offset = mine["__wall_time"].cast(pl.Int64) - mine["t"]
            assert offset.unique().to_list() == [WALL + number * 1000 + epoch * 3_000_000_000]


@pytest.mark.parametrize("column", ["count", "state", "mode"])
@pytest.mark.parametrize("key", list(PERIODS))
def test_previous_and_nearest_equal_polars_join_asof(data, on_grid, key, column):
    strategy = "nearest" if column == "mode" else "backward"
    expected = (
        grid(data)
        .sort("t")
        .join_asof(
            set_frame(data[key]).select("__source", "__epoch", "t", column).sort("t"),
            on="t",
            by=["__source", "__epoch"],
            strategy=strategy,
            tolerance=TOLERANCE,
            check_sortedness=False,
        )
        .sort("__source", "__epoch", "t")
    )
    got = aligned_frame(on_grid)
    assert got[f"{key}.{column}"].to_list() == expected[column].to_list()
    # Integers keep their type: never fractional.
    assert got.schema[f"{key}.{column}"] == pl.from_arrow(data[key]).schema[column]


@pytest.mark.parametrize("key", list(PERIODS))
def test_previous_equals_duckdb_asof_join_and_age_is_the_time_since_the_row(data, on_grid, key):
    connection = duckdb.connect()
    connection.register("points", grid(data).to_arrow())
    connection.register("rows", set_frame(data[key]).select("__source", "__epoch", "t", "count").to_arrow())
    expected = connection.sql(
        f"""
        SELECT p.__source, p.__epoch, p.t,
               CASE WHEN p.t - r.t <= {TOLERANCE} THEN r.count END AS count,
               p.t - r.t AS age
        FROM points p ASOF LEFT JOIN rows r
          ON p.__source = r.__source AND p.__epoch = r.__epoch AND p.t >= r.t
        ORDER BY p.__source, p.__epoch, p.t
        """
    ).pl()
    got = aligned_frame(on_grid)
    assert got[f"{key}.count"].to_list() == expected["count"].to_list()
    assert got[f"{key}.__age"].cast(pl.Int64).to_list() == expected["age"].to_list()


@pytest.mark.parametrize("key", list(PERIODS))
def test_linear_equals_numpy_interp_inside_segments_and_is_null_across_gaps(data, on_grid, key):
    got = aligned_frame(on_grid)
    rows = set_frame(data[key])
    checked_gap = False
    for source in DEVICES:
        for epoch in (0, 1):
            mine = got.filter((pl.col("__source") == source) & (pl.col("__epoch") == epoch))
            theirs = rows.filter((pl.col("__source") == source) & (pl.col("__epoch") == epoch))
            points = mine["t"].to_numpy()
            times, values = theirs["t"].to_numpy(), theirs["level"].to_numpy()
            expected = np.full(len(points), np.nan)
            # Segments: runs of rows at most the tolerance apart.
            bounds = np.flatnonzero(np.diff(times) > TOLERANCE) + 1
            for segment_times, segment_values in zip(np.split(times, bounds), np.split(values, bounds)):
                inside = (points >= segment_times[0]) & (points <= segment_times[-1])
                expected[inside] = np.interp(points[inside], segment_times, segment_values)
            actual = mine[f"{key}.level"].to_numpy().astype(float)
            np.testing.assert_array_equal(actual, expected)
            checked_gap |= bool(np.isnan(expected).sum() > 0)
    assert checked_gap, "the data has no gap longer than the tolerance"


def test_on_a_set_gives_its_rows_and_the_others_as_of_them(data):
    result = align(data, on="slow", sets=["fast", "rare"], tolerance=TOLERANCE)
    got = aligned_frame(result)
    slow = set_frame(data["slow"]).sort("__source", "__epoch", "t")
    assert got.select("__source", "__epoch", "t").equals(slow.select("__source", "__epoch", "t"))
    assert got["slow.level"].to_list() == slow["level"].to_list()
    assert got["slow.__age"].cast(pl.Int64).unique().to_list() == [0]
    expected = slow.sort("t").join_asof(
        set_frame(data["fast"]).select("__source", "__epoch", "t", "count").sort("t"),
        on="t",
        by=["__source", "__epoch"],
        tolerance=TOLERANCE,
        check_sortedness=False,
        suffix="_fast",
    )
    expected = expected.sort("__source", "__epoch", "t")
    assert got["fast.count"].to_list() == expected["count_fast"].to_list()


def test_a_directory_of_parquet_files_aligns_as_the_tables_do(tmp_path, data, monkeypatch):
    for key, table in data.items():
        pq.write_table(table, tmp_path / f"{key}.parquet", row_group_size=500)
    pq.write_table(pa.table({"x": [1]}), tmp_path / "events.parquet")
    monkeypatch.setattr(align_module, "CHUNK_ROWS", 333)
    from_files = align(tmp_path, every=EVERY, tolerance=TOLERANCE)
    from_tables = align(data, every=EVERY, tolerance=TOLERANCE)
    assert from_files.keys() == from_tables.keys()
    for device, table in from_files.items():
        assert table.equals(from_tables[device])


class _Stream:
    """A table behind the Arrow C stream interface only."""

    def __init__(self, table):
        self.table = table

    def __arrow_c_stream__(self, requested_schema=None):
        return self.table.__arrow_c_stream__(requested_schema)


def test_objects_with_the_arrow_stream_interface_are_taken(data):
    streams = {key: _Stream(table) for key, table in data.items()}
    for device, table in align(streams, every=EVERY).items():
        assert table.equals(align(data, every=EVERY)[device])


def small_set(times, period=None, column=None):
    """One device's set 's' with values 1, 2, 3, ... at the given ms."""
    map_text = '[device]\ntick = "1 ms"\n[[parameters]]\nid = 1\nname = "v"\ntype = "i32"\n'
    map_text += f'resample = "{column}"\n' if column else ""
    map_text += '[[sets]]\nname = "s"\nparameters = [1]\n'
    map_text += f'period = "{period}"\n' if period else ""
    table = pa.table(
        {
            "__source": pa.array(["d"] * len(times)),
            "__epoch": pa.array([0] * len(times), pa.uint32()),
            "__time": pa.array(np.array(times) * MS, pa.duration("ns")),
            "v": pa.array(np.arange(1, len(times) + 1), pa.int32()),
        }
    )
    return {"s": table}, loads_map(map_text, "<test>")


@pytest.mark.parametrize(
    "period, resample, expected",
    [
        # Twice the median interval (10 ms): held 20 ms into the gap.
        (None, None, [1, 2, 3, 3, 3, None, None, 4]),
        # Twice the map's period.
        ("5 ms", None, [1, 2, 3, 3, None, None, None, 4]),
        ("50 ms", None, [1, 2, 3, 3, 3, 3, 3, 4]),
        # The map's method: linear across 10 ms, nothing across the gap.
        (None, "linear", [1.0, 2.0, 3.0, None, None, None, None, 4.0]),
    ],
    ids=["median", "period-5ms", "period-50ms", "map-linear"],
)
def test_the_tolerance_and_method_come_from_the_map_or_the_data(period, resample, expected):
    tables, parameter_map = small_set([0, 10, 20, 70], period, resample)
    (table,) = align(tables, every="10 ms", parameter_map=parameter_map).values()
    assert table.column("s.v").to_pylist() == expected


@pytest.mark.parametrize(
    "tables, options, message",
    [
        ({"s": small_set([0])[0]["s"].drop_columns(["__time"])}, dict(every="10 ms"), "no __time column"),
        (small_set([0])[0], dict(every="10 ms", on="s"), "one of them"),
        (small_set([0])[0], dict(every="1.5 ns"), "not a whole number of nanoseconds"),
        (small_set([0])[0], dict(on="t"), "no set 't' (sets: s)"),
        (small_set([0])[0], dict(every="1 ms", methods={"v": "cubic"}), "unknown method 'cubic'"),
    ],
    ids=["no-time", "both", "fraction", "unknown-set", "unknown-method"],
)
def test_what_cannot_be_aligned_is_refused(tables, options, message):
    with pytest.raises(AlignError) as caught:
        align(tables, **options)
    assert message in str(caught.value)


def test_rows_written_as_they_arrived_are_placed_in_time_order_unless_too_late(tmp_path, monkeypatch):
    """The decoder writes a reordered packet's row where it arrived: rows
    within its maximum delay (2 s) of later ones are placed in order, a row
    later still is left out and counted."""
    pq.write_table(small_set([0, 5000, 8000, 10, 20])[0]["s"], tmp_path / "s.parquet")
    monkeypatch.setattr(align_module, "CHUNK_ROWS", 2)
    plan = align_module.prepare(tmp_path, on="s")
    (table,) = [pa.Table.from_batches(list(plan.batches(device))) for device in plan.devices]
    assert table.column("__time").cast(pa.int64()).to_pylist() == [0, 10 * MS, 5000 * MS, 8000 * MS]
    assert table.column("s.v").to_pylist() == [1, 4, 2, 3]
    assert plan.late == {("d", "s"): 1}


def test_decoded_devices_align_on_their_own_clocks():
    """Two simulated devices (one with a reset) decoded together: aligned on
    imu, each device's rows are its imu rows, with engine as of them."""
    vehicle = load_map(VEHICLE_PATH)
    decoder = DeviceDecoder(vehicle)
    options = {
        "10.0.0.2:5005": Simulation(duration=Duration.parse("3 s"), seed=1, loss=0.05),
        "10.0.0.3:5005": Simulation(duration=Duration.parse("3 s"), seed=2, resets=(Duration.parse("2 s"),)),
    }

    class Sink:
        def __init__(self, source):
            self.source = source

        def write(self, packets, capture_ns):
            decoder.decode(PacketBatch.from_packets(packets, [int(when) for when in capture_ns], self.source))

    for source, simulation in options.items():
        simulate(vehicle, None, simulation, sinks=[Sink(source)])
    pieces = {}
    for piece in decoder.finish():
        pieces.setdefault(piece.key, []).append(piece.table)
    tables = {key: pa.concat_tables(parts) for key, parts in pieces.items()}
    result = align(tables, on="imu", sets=["engine"], parameter_map=vehicle)
    assert sorted(result) == sorted(options)
    for source, table in result.items():
        imu = tables["imu"].filter(pc.equal(tables["imu"].column("__source").cast(pa.string()), source))
        assert table.column("imu.accel_x").to_pylist() == imu.column("accel_x").to_pylist()
        assert (
            table.column("__time").cast(pa.int64()).to_pylist()
            == imu.column("__time").cast(pa.duration("ns")).cast(pa.int64()).to_pylist()
        )
        engine = set_frame(tables["engine"]).filter(pl.col("__source") == source)
        expected = (
            set_frame(imu)
            .select("__epoch", "t")
            .sort("t")
            .join_asof(
                engine.select("__epoch", "t", "rpm").sort("t"),
                on="t",
                by="__epoch",
                tolerance=200 * MS,  # twice the engine's period
                check_sortedness=False,
            )
            .sort("__epoch", "t")
        )
        assert table.column("engine.rpm").to_pylist() == expected["rpm"].to_list()
        assert table.schema.field("engine.rpm").type == pa.uint16()
    assert set(result["10.0.0.3:5005"].column("__epoch").to_pylist()) == {0, 1}


def test_the_command_aligns_a_decoded_capture_and_writes_the_catalogue(tmp_path, capsys):
    from kvar_stream.cli import main

    capture = tmp_path / "run.pcapng"
    options = Simulation(duration=Duration.parse("2 s"), resets=(Duration.parse("1 s"),), loss=0.05)
    simulate(load_map(VEHICLE_PATH), capture, options)
    decoded, aligned = tmp_path / "decoded", tmp_path / "aligned"
    assert main(["decode", str(capture), "-m", str(VEHICLE_PATH), "-o", str(decoded), "-q"]) == 0
    arguments = ["align", str(decoded), "--every", "20 ms", "-m", str(VEHICLE_PATH), "-o", str(aligned)]
    assert main([*arguments, "--resample", "engine.rpm=linear", "-s", "engine", "-s", "imu"]) == 0
    assert sorted(path.name for path in aligned.iterdir()) == ["192.0.2.1_5005.parquet", "columns.parquet"]
    expected = align(
        decoded,
        every="20 ms",
        sets=["engine", "imu"],
        parameter_map=load_map(VEHICLE_PATH),
        methods={"engine.rpm": "linear"},
    )["192.0.2.1:5005"]
    assert pq.read_table(aligned / "192.0.2.1_5005.parquet").equals(expected)
    # Units by name, in SQL: the catalogue beside the aligned table.
    connection = duckdb.connect()
    found = connection.sql(
        f"""
        SELECT c.name, c.unit, c.scale, c.method
        FROM '{aligned / "columns.parquet"}' c
        WHERE c.name IN ('engine.rpm', 'imu.accel_x', 'imu.tick') ORDER BY c.name
        """
    ).fetchall()
    assert found == [
        ("engine.rpm", "1/min", None, "linear"),
        ("imu.accel_x", "m/s2", 0.001, "linear"),
        ("imu.tick", None, None, "previous"),
    ]
    # A second run into the same directory needs --overwrite.
    assert main(arguments) == 1
    assert "not empty" in capsys.readouterr().err
    with pytest.raises(SystemExit, match="2"):
        main([*arguments, "--overwrite", "--on", "imu"])
    assert "not allowed with argument --every" in capsys.readouterr().err
