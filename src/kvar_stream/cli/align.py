"""kvar-stream align: each device's sets side by side on one time base."""

from __future__ import annotations

import argparse
from pathlib import Path

from .support.common import EXIT_FAILURE, EXIT_OK, error, read_map, say, warn


def add_subparser(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "align",
        help="put the sets of each device side by side on a time grid or on one set's rows",
        description="Read the sets that decode, listen or serial wrote into SOURCE and write, per device, "
        "one Parquet file with the chosen sets' columns side by side (named <set>.<column>), on a "
        "regular grid of device time (--every) or on the rows of one set (--on), and columns.parquet, "
        "the catalogue of the columns (set, column, type, unit, scale, offset, description, method). "
        "Time is the device's clock; a device reset starts a new epoch and the grid anew. A value is "
        "the set's last row (previous), interpolated (linear) or the nearest row (nearest), as the "
        "map's resample says, by default previous for integers, bool and text and linear for floats "
        "and scaled values; never over a gap in a set's rows longer than its tolerance (twice its "
        "period in the map, else twice its median interval): there it is empty. <set>.__age tells "
        "how old the set's last row is. Files are read in chunks: memory does not grow with the data.",
    )
    parser.add_argument("source", metavar="SOURCE", help="directory of decoded sets (decode, listen or serial output)")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--every", metavar="STEP", help="a grid of this step of device time ('10 ms')")
    where.add_argument("--on", metavar="SET", help="the rows of this set")
    parser.add_argument(
        "--set", "-s", action="append", dest="sets", metavar="SET", help="a set to align (repeatable; default: all)"
    )
    parser.add_argument("--map", "-m", metavar="MAP", help="parameter map: the sets' periods, the columns' methods")
    parser.add_argument(
        "--tolerance", metavar="DURATION", help="longest gap a value is carried over, for every set ('50 ms')"
    )
    parser.add_argument(
        "--resample",
        action="append",
        default=[],
        metavar="COLUMN=METHOD",
        help="method of a column (<set>.<column> or a column name): previous, linear or nearest (repeatable)",
    )
    parser.add_argument("--output", "-o", required=True, metavar="DIR", help="directory for the files")
    parser.add_argument("--overwrite", action="store_true", help="replace files of an earlier run in DIR")
    parser.set_defaults(func=_do_align)


def _do_align(args: argparse.Namespace) -> int:
    from ..alignment import AlignError, prepare, write_aligned
    from ..mapfile import MapError

    methods = {}
    for item in args.resample:
        name, _, method = item.partition("=")
        if not method:
            error(f"--resample {item!r}: expected COLUMN=METHOD")
            return EXIT_FAILURE
        methods[name] = method
    output = Path(args.output)
    if output.exists() and any(output.iterdir()) and not args.overwrite:
        error(f"{output} is not empty: choose another directory, or --overwrite to replace its files")
        return EXIT_FAILURE
    try:
        plan = prepare(
            args.source,
            every=args.every,
            on=args.on,
            sets=args.sets,
            parameter_map=read_map(args.map) if args.map else None,
            tolerance=args.tolerance,
            methods=methods,
        )
        written = write_aligned(plan, output)
    except (AlignError, MapError) as caught:
        error(str(caught))
        return EXIT_FAILURE
    for (device, key), count in plan.late.items():
        warn(f"device {device}, set {key!r}: {count} rows that arrived too late to place in time order were left out")
    say(f"wrote {len(written) - 1} aligned {'table' if len(written) == 2 else 'tables'} and the catalogue to {output}")
    return EXIT_OK
