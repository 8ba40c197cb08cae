"""Cost per data packet of decoding a stream with the module, against the
decoders users would otherwise write, and the module's memory; every figure
comes from this one run, so compare the ratios, not the absolute times.

  python benchmarks/decode.py [--packets N] [--plot scaling.png]

Prints ns per data packet of the module (process_packets in batches of
10,000, then one flush per set), a vectorised numpy decoder, a struct.unpack
loop and a floor that only concatenates the packets (b"".join in chunks of
32 Ki packets, kept like any decoder's output; also with each chunk dropped at
once, which reuses warm memory); the same over 1 to 64 sets and 1 to 64
values per set; the peak memory of a one-shot decode against the bytes of its
tables; and the resident set of a long stream flushed every 100,000 packets.
"""

import argparse
import json
import subprocess
import sys
import time
from pathlib import Path

from decoders import join_floor, module, module_steady, numpy_vectorised, struct_loop
from streams import data_packets, layouts

import kvar_stream_cpp as kvar

HERE = Path(__file__).resolve().parent
SET_COUNTS = [1, 4, 16, 64]
VALUE_COUNTS = [1, 8, 64]


def timed(function, *arguments):
    start = time.perf_counter()
    result = function(*arguments)
    return time.perf_counter() - start, result


def measure(sets, packets, repeat, main=False):
    """Best seconds of each decoder over repeat interleaved rounds; checks that
    the module's tables equal the numpy decoder's."""
    best = {}

    def keep(name, seconds):
        best[name] = min(best.get(name, seconds), seconds)

    for _ in range(repeat):
        tables, processing, flushing = module(kvar, sets, packets)
        keep("module", processing + flushing)
        keep("module process", processing)
        keep("module flush", flushing)
        seconds, expected = timed(numpy_vectorised, sets, packets)
        keep("numpy", seconds)
        keep("floor", timed(join_floor, packets)[0])
        keep("floor, chunks dropped", timed(join_floor, packets, False)[0])
        if main:
            keep("module steady", module_steady(kvar, sets, packets))
    for identifier, table in tables.items():
        if not table.equals(expected[identifier]):
            raise SystemExit(f"the module's table of set {identifier} differs from numpy's")
    if main:
        seconds, by_struct = timed(struct_loop, sets, packets)
        keep("struct", seconds)
        if any(not tables[i].equals(by_struct[i]) for i in tables):
            raise SystemExit("the module's tables differ from the struct loop's")
    return {name: seconds / len(packets) * 1e9 for name, seconds in best.items()}


def scaling(count, repeat):
    """ns per packet by decoder, for each number of sets and of values per set."""
    by_sets, by_values = {}, {}
    for sets in SET_COUNTS:
        by_sets[sets] = measure(layouts(sets), data_packets(layouts(sets), count), repeat)
    for values in VALUE_COUNTS:
        shape = layouts(4, values)
        by_values[values] = measure(shape, data_packets(shape, count), repeat)
    return by_sets, by_values


def memory(mode, count):
    output = subprocess.run(
        [sys.executable, str(HERE / "memory.py"), mode, str(count)], check=True, capture_output=True, text=True
    ).stdout
    return json.loads(output.splitlines()[-1])


def plot(path, by_sets, by_values):
    import matplotlib
    import matplotlib.ticker

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(1, 2, figsize=(9, 3.6), dpi=80)
    for axis, results, label in (
        (axes[0], by_sets, "parameter sets (4 to 7 values each)"),
        (axes[1], by_values, "values per set (4 sets)"),
    ):
        for name, style in (("module", "o-"), ("numpy", "s--"), ("floor", "^:")):
            axis.plot(
                list(results),
                [r[name] for r in results.values()],
                style,
                label={"floor": "join floor", "numpy": "numpy (vectorised)"}.get(name, "kvar_stream_cpp"),
            )
        axis.set_xscale("log", base=2)
        axis.set_yscale("log")
        axis.set_xticks(list(results), [str(key) for key in results])
        shown = [r[name] for r in results.values() for name in ("module", "numpy", "floor")]
        axis.set_yticks(
            [t for t in (10, 20, 50, 100, 200, 500, 1000, 2000, 5000) if min(shown) * 0.8 <= t <= max(shown) * 1.25]
        )
        axis.yaxis.set_major_formatter(matplotlib.ticker.ScalarFormatter())
        axis.yaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        axis.set_xlabel(label)
        axis.set_ylabel("ns per data packet")
        axis.grid(True, which="both", alpha=0.3)
    axes[0].legend()
    figure.tight_layout()
    figure.savefig(path)


def target(text, met):
    print(f"  {'met    ' if met else 'NOT met'}  {text}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--packets", type=int, default=1_000_000, help="data packets per stream (default 1,000,000)")
    parser.add_argument(
        "--stream-packets",
        type=int,
        default=20_000_000,
        help="packets of the streaming memory run (default 20,000,000)",
    )
    parser.add_argument("--repeat", type=int, default=5, help="rounds per decoder; the best counts (default 5)")
    parser.add_argument("--plot", type=Path, help="write the scaling curves to this PNG file")
    args = parser.parse_args()

    mixed = layouts(4)
    main_figures = measure(mixed, data_packets(mixed, args.packets), args.repeat, main=True)
    module_ns = main_figures["module"]
    print(f"{args.packets:,} data packets, 4 sets of 4 to 7 values, batches of 10,000 (ns per packet)")
    print(
        f"  kvar_stream_cpp process + flush {module_ns:7.1f}  (process {main_figures['module process']:.1f}, "
        f"flush {main_figures['module flush']:.1f})"
    )
    print(
        f"  the same, tables released       {main_figures['module steady']:7.1f}  "
        f"({main_figures['module steady'] / module_ns:.2f}x: a stream whose columns reuse warm memory)"
    )
    for name, label in (
        ("numpy", "numpy vectorised decoder"),
        ("struct", "struct.unpack loop"),
        ("floor", "b''.join floor, chunks kept"),
        ("floor, chunks dropped", "b''.join, chunks dropped"),
    ):
        print(f"  {label:<31} {main_figures[name]:7.1f}  ({main_figures[name] / module_ns:.2f}x the module's time)")

    by_sets, by_values = scaling(args.packets, args.repeat)
    for title, results in (("sets", by_sets), ("values per set", by_values)):
        print(f"\nby {title} (ns per packet)")
        print(f"  {title:>14} {'module':>8} {'numpy':>8} {'floor':>8} {'numpy/module':>13} {'module/floor':>13}")
        for key, r in results.items():
            print(
                f"  {key:>14} {r['module']:8.1f} {r['numpy']:8.1f} {r['floor']:8.1f} "
                f"{r['numpy'] / r['module']:13.2f} {r['module'] / r['floor']:13.2f}"
            )

    peak = memory("peak", args.packets)
    peak_ratio = peak["grown"] / peak["tables"]
    print(
        f"\none-shot decode of {args.packets:,} packets: peak growth {peak['grown'] / 2**20:.1f} MiB "
        f"for {peak['tables'] / 2**20:.1f} MiB of tables ({peak_ratio:.2f}x)"
    )
    resident = memory("stream", args.stream_packets)
    print(
        "stream flushed every 100,000 packets, resident set: "
        + ", ".join(f"{int(n) // 1_000_000} M {size / 2**20:.0f} MiB" for n, size in resident.items())
    )
    sizes = list(resident.values())
    flat = sizes[-1] <= sizes[0] * 1.05

    print("\ntargets")
    target(
        f"4 sets: numpy {main_figures['numpy'] / module_ns:.2f}x the module's time (at least 4x)",
        main_figures["numpy"] >= 4 * module_ns,
    )
    for label, r in (
        (f"{SET_COUNTS[-1]} sets", by_sets[SET_COUNTS[-1]]),
        (f"{VALUE_COUNTS[-1]} values per set", by_values[VALUE_COUNTS[-1]]),
    ):
        target(
            f"{label}: numpy {r['numpy'] / r['module']:.2f}x the module's time (at least 3x)",
            r["numpy"] >= 3 * r["module"],
        )
    target(
        f"4 sets: module {module_ns / main_figures['floor']:.2f}x the join floor (at most 1.1x; "
        f"{module_ns / main_figures['floor, chunks dropped']:.2f}x a join that drops its chunks)",
        module_ns <= 1.1 * main_figures["floor"],
    )
    target(f"one-shot peak memory {peak_ratio:.2f}x the tables' bytes (at most 1.25x)", peak_ratio <= 1.25)
    target(f"streaming resident set {sizes[0] / 2**20:.0f} MiB -> {sizes[-1] / 2**20:.0f} MiB (flat within 5%)", flat)

    if args.plot:
        plot(args.plot, by_sets, by_values)
        print(f"\nplot: {args.plot}")


if __name__ == "__main__":
    main()
