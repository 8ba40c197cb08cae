"""Aligning sets of two devices onto a 10 ms grid, in one run:

1. speed: three sets at 1 kHz, 100 Hz and 10 Hz of two devices (10 M rows
   with the defaults), in memory; kvar_stream.align against polars
   (join_asof per set, backward, by device and epoch, with the tolerance, on
   a grid built per device and epoch as upsample would), the same methods
   (previous) on both sides, and align with its default methods;
2. memory: the same sets with wide rows written as a Parquet output
   directory (at least 2 GB with the defaults), aligned into a Parquet file
   by kvar-stream align in a process of its own: its peak resident set.

  python benchmarks/align.py [--rows 10000000] [--parquet-gib 2] [--directory DIR]
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import polars as pl
import pyarrow as pa
import pyarrow.parquet as pq

MS = 1_000_000
EVERY = 10 * MS
PERIODS = {"fast": 1 * MS, "medium": 10 * MS, "slow": 100 * MS}
DEVICES = ("10.0.0.2:5005", "10.0.0.3:5005")
#: The reset of each device, as a fraction of the span: the grid restarts there.
RESET_AT = 0.6


def set_rows(key: str, period: int, span: int, device: int, columns: int, rng: np.random.Generator) -> pa.Table:
    """One device's rows of a set as the decoder writes them: source, epoch,
    device time, wall time and value columns (an integer and floats)."""
    count = span // period
    times = np.arange(count, dtype=np.int64) * period + rng.integers(0, period // 10 + 1, count)
    reset = int(count * RESET_AT)
    epochs = (np.arange(count) >= reset).astype(np.uint32)
    times[reset:] -= times[reset] - 3 * MS
    wall = 1_704_067_200 * 10**9 + np.arange(count, dtype=np.int64) * period + device * 1000
    values = {"count": pa.array(rng.integers(0, 1000, count).astype(np.int32))}
    for number in range(columns):
        values[f"{key}_{number}"] = pa.array(rng.normal(0, 1, count))
    return pa.table(
        {
            "__source": pa.array([DEVICES[device]] * count).dictionary_encode(),
            "__epoch": pa.array(epochs),
            "__time": pa.array(times, pa.duration("ns")),
            "__wall_time": pa.array(wall, pa.timestamp("ns", tz="UTC")),
            **values,
        }
    )


def span_for(rows: int) -> int:
    per_second = sum(10**9 // period for period in PERIODS.values()) * len(DEVICES)
    return rows // per_second * 10**9


def in_memory(rows: int) -> dict[str, pa.Table]:
    rng = np.random.default_rng(0)
    span = span_for(rows)
    return {
        key: pa.concat_tables([set_rows(key, period, span, device, 1, rng) for device in range(len(DEVICES))])
        for key, period in PERIODS.items()
    }


def polars_align(tables: dict[str, pa.Table], tolerance: dict[str, int]) -> pl.DataFrame:
    """The grid per device and epoch (multiples of 10 ms from the first row
    to the last), then each set joined backward with its tolerance."""
    frames = {
        key: pl.from_arrow(table).with_columns(
            pl.col("__source").cast(pl.String), pl.col("__time").dt.cast_time_unit("ns").cast(pl.Int64).alias("t")
        )
        for key, table in tables.items()
    }
    keys = pl.concat([frame.select("__source", "__epoch", "t") for frame in frames.values()])
    bounds = keys.group_by("__source", "__epoch").agg(pl.col("t").min().alias("first"), pl.col("t").max().alias("last"))
    grid = (
        bounds.with_columns(
            pl.int_ranges((pl.col("first") + EVERY - 1) // EVERY * EVERY, pl.col("last") + 1, EVERY).alias("t")
        )
        .explode("t")
        .select("__source", "__epoch", "t")
        .sort("t")
    )
    for key, frame in frames.items():
        values = frame.drop("__time", "__wall_time").rename(
            {name: f"{key}.{name}" for name in frame.columns if not name.startswith("__") and name != "t"}
        )
        grid = grid.join_asof(
            values.sort("t"),
            on="t",
            by=["__source", "__epoch"],
            strategy="backward",
            tolerance=tolerance[key],
            check_sortedness=False,
        )
    return grid


def timed(function, *arguments, **options):
    """The best of three runs, and the result."""
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        result = function(*arguments, **options)
        best = min(best, time.perf_counter() - start)
    return best, result


def speed(rows: int) -> dict[str, object]:
    from kvar_stream import align

    tables = in_memory(rows)
    total = sum(table.num_rows for table in tables.values())
    tolerance = {key: 2 * period for key, period in PERIODS.items()}
    previous = {f"{key}.{key}_0": "previous" for key in PERIODS}
    ours_previous, aligned = timed(align, tables, every=EVERY, methods=previous)
    ours_default, _ = timed(align, tables, every=EVERY)
    theirs, grid = timed(polars_align, tables, tolerance)
    points = sum(table.num_rows for table in aligned.values())
    assert points == grid.height, (points, grid.height)
    return {
        "rows": total,
        "grid_rows": points,
        "align_previous_s": round(ours_previous, 3),
        "align_default_s": round(ours_default, 3),
        "polars_s": round(theirs, 3),
        "polars_over_align": round(theirs / ours_previous, 2),
    }


def write_directory(directory: Path, gib: float) -> int:
    """A decode output directory of wide sets, at least gib GiB."""
    rng = np.random.default_rng(1)
    columns = 24
    bytes_per_second = sum(10**9 // period for period in PERIODS.values()) * len(DEVICES) * (columns * 8 + 40)
    span = int(gib * 2**30 / bytes_per_second * 1.1) * 10**9
    # Written a slice of the span at a time, both devices interleaved in each.
    slices = 20
    for key, period in PERIODS.items():
        with pq.ParquetWriter(
            directory / f"{key}.parquet", set_rows(key, period, 10 * period, 0, columns, rng).schema, compression="none"
        ) as writer:
            parts = [set_rows(key, period, span, device, columns, rng) for device in range(len(DEVICES))]
            for number in range(slices):
                for part in parts:
                    step = -(-part.num_rows // slices)
                    writer.write_table(part.slice(number * step, step), row_group_size=64 * 1024)
    return sum(path.stat().st_size for path in directory.iterdir())


#: kvar-stream align, then its peak resident set (VmHWM: of this program
#: alone; getrusage would count what the forking parent held before exec).
COMMAND = """
import sys
from kvar_stream.cli import main
status = main(["align", sys.argv[1], "--every", "10 ms", "-o", sys.argv[2]])
with open("/proc/self/status") as lines:
    print(next(line.split()[1] for line in lines if line.startswith("VmHWM:")))
sys.exit(status)
"""


def memory(gib: float, directory: Path) -> dict[str, object]:
    source = directory / "decoded"
    source.mkdir()
    size = write_directory(source, gib)
    start = time.perf_counter()
    result = subprocess.run(
        [sys.executable, "-c", COMMAND, str(source), str(directory / "aligned")],
        check=True,
        capture_output=True,
        text=True,
    )
    peak = int(result.stdout.split()[-1])
    return {
        "parquet_gib": round(size / 2**30, 2),
        "align_s": round(time.perf_counter() - start, 1),
        "peak_rss_mib": round(peak / 1024),
        "aligned_mib": round(sum(p.stat().st_size for p in (directory / "aligned").iterdir()) / 2**20),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--parquet-gib", type=float, default=2.0)
    parser.add_argument("--directory", help="where to write the Parquet directory (default: a temporary one)")
    args = parser.parse_args()
    results = {"speed": speed(args.rows)}
    print(json.dumps(results), flush=True)
    if args.parquet_gib > 0:
        with tempfile.TemporaryDirectory(dir=args.directory) as directory:
            results["memory"] = memory(args.parquet_gib, Path(directory))
    print(json.dumps(results, indent=2))


if __name__ == "__main__":
    main()
