"""The kvar-stream command: one entry point, one module per subcommand, each
with add_subparser(subparsers) and a _do_<verb>(args) that calls the library."""

from __future__ import annotations

import argparse

from .. import __version__
from ..capture import CaptureError
from ..generate import GenerateError
from ..mapfile import MapError
from . import decode, generate, info, listen, plot, serial, simulate
from .common import EXIT_CODES, EXIT_FAILURE, console


def parser() -> argparse.ArgumentParser:
    main_parser = argparse.ArgumentParser(
        prog="kvar-stream",
        description="Decode kvar packet streams into tables, with a device's parameter map: recorded "
                    "(pcap, pcapng), live (UDP, serial links) or a whole fleet's captures; generate the "
                    "firmware's C code from the same map.",
        epilog=EXIT_CODES, formatter_class=argparse.RawDescriptionHelpFormatter)
    main_parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    subparsers = main_parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    for module in (info, decode, listen, serial, simulate, plot, generate):
        module.add_subparser(subparsers)
    return main_parser


def main(argv: list[str] | None = None) -> int:
    args = parser().parse_args(argv)
    try:
        status: int = args.func(args)
        return status
    except (MapError, CaptureError, GenerateError, OSError) as error:
        console.print(f"[bold red]error:[/] {error}", highlight=False)
        return EXIT_FAILURE
    except KeyboardInterrupt:
        return 130

