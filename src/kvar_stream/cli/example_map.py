"""kvar-stream example-map: the example parameter map, for a first try
without a device (installed with the package from examples/vehicle.toml)."""

from __future__ import annotations

import argparse
import sys
from typing import TYPE_CHECKING

from .support.common import EXIT_FAILURE, EXIT_OK, error, say

if TYPE_CHECKING:
    from importlib.resources.abc import Traversable

NAME = "vehicle.toml"


def example_map() -> Traversable:
    """The example map file installed with the package."""
    from importlib.resources import files

    return files("kvar_stream").joinpath(NAME)


def add_subparser(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "example-map",
        help="write the example parameter map (a simulated vehicle) to start from",
        description="Write the example parameter map, a vehicle with engine, IMU and power sets, to FILE: a "
        "starting point for a device's own map, and the map that simulate uses without --map. "
        "An existing file is kept unless --force is given.",
    )
    parser.add_argument(
        "file", metavar="FILE", nargs="?", default=NAME, help=f"where to write it (default: {NAME}; -: standard output)"
    )
    parser.add_argument("--force", action="store_true", help="replace FILE if it exists")
    parser.add_argument("--quiet", "-q", action="store_true", help="print only errors")
    parser.set_defaults(func=_do_example_map)


def _do_example_map(args: argparse.Namespace) -> int:
    text = example_map().read_text(encoding="utf-8")
    if args.file == "-":
        sys.stdout.write(text)
        return EXIT_OK
    try:
        with open(args.file, "w" if args.force else "x", encoding="utf-8") as file:
            file.write(text)
    except FileExistsError:
        error(f"{args.file} exists already: give another FILE, or --force to replace it")
        return EXIT_FAILURE
    if not args.quiet:
        say(f"wrote {args.file}; next: kvar-stream simulate --map {args.file} --output vehicle.pcapng")
    return EXIT_OK
