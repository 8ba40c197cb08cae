"""End-to-end cost of `kvar-stream decode` on a simulated pcapng of 1 M data
packets across three sets, against process_packets plus flush on the same
packets already in a list; and peak memory for 1 M and 10 M packets.

Every figure comes from this one run. The captures are written by the
simulator into a temporary directory (the 10 M one takes about a gigabyte).
Usage: python benchmarks/capture_decode.py [--skip-10m]
"""

import subprocess
import sys
import tempfile
import time
from pathlib import Path

import kvar_stream_cpp as kvar
from kvar_stream import CaptureReader, Duration, Simulation, load_map, simulate
from kvar_stream.cli import main

MAP = Path(__file__).resolve().parents[1] / "examples" / "vehicle.toml"
# engine (100 ms), imu (10 ms), power (500 ms) give 112 data packets a second.
SECONDS_PER_MILLION = 1_000_000 / 112


def make_capture(directory, millions):
    path = Path(directory) / f"capture_{millions}m.pcapng"
    options = Simulation(duration=Duration.parse(f"{SECONDS_PER_MILLION * millions:.3f} s"))
    result = simulate(load_map(MAP), path, options)
    return path, result.data_packets


def in_a_list(path, parameter_map):
    """process_packets and flush over the capture's packets, already in memory."""
    packets = [packet for batch in CaptureReader(path) for packet in batch.packets]
    processor = kvar.StreamProcessor(parameter_map.native(), silent_errors=True)
    start = time.perf_counter()
    processor.process_packets(packets)
    for identifier in processor.get_parameter_set_identifiers():
        processor.get_parameter_set(identifier).flush_to_arrow_table()
    return time.perf_counter() - start


def end_to_end(path, output):
    start = time.perf_counter()
    status = main(["decode", str(path), "--map", str(MAP), "--output", str(output), "--quiet"])
    assert status == 0, status
    return time.perf_counter() - start


def peak_rss_mib(path, output):
    """Peak resident memory of a decode in a fresh process."""
    code = ("import resource, sys; from kvar_stream.cli import main; "
            f"main(['decode', {str(path)!r}, '--map', {str(MAP)!r}, '--output', {str(output)!r}, '--quiet']); "
            "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return int(result.stdout.split()[-1]) / 1024


def main_benchmark():
    skip_10m = "--skip-10m" in sys.argv
    parameter_map = load_map(MAP)
    with tempfile.TemporaryDirectory() as directory:
        path, data_packets = make_capture(directory, 1)
        size = path.stat().st_size
        baseline = min(in_a_list(path, parameter_map) for _ in range(3))
        total = min(end_to_end(path, Path(directory) / f"out{n}") for n in range(3))
        print(f"{data_packets} data packets, capture {size / 2**20:.0f} MiB, 3 sets")
        print(f"  process_packets + flush, packets in a list: {baseline:6.3f} s "
              f"({baseline / data_packets * 1e9:5.0f} ns/packet)")
        print(f"  kvar-stream decode to Parquet, end to end:  {total:6.3f} s "
              f"({total / data_packets * 1e9:5.0f} ns/packet) = {total / baseline:.2f}x (target: at most 4x)")
        rss_1m = peak_rss_mib(path, Path(directory) / "rss1")
        print(f"  peak RSS of decode, 1 M packets:  {rss_1m:6.0f} MiB")
        if not skip_10m:
            path.unlink()
            big, big_packets = make_capture(directory, 10)
            rss_10m = peak_rss_mib(big, Path(directory) / "rss10")
            print(f"  peak RSS of decode, {big_packets / 1e6:.0f} M packets: {rss_10m:6.0f} MiB "
                  f"= {rss_10m / rss_1m:.2f}x of 1 M (target: within 1.10x)")


if __name__ == "__main__":
    main_benchmark()
