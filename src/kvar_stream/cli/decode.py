"""kvar-stream decode: a capture into Parquet, Feather or CSV files."""

from __future__ import annotations

import argparse
import sys

from ..mapfile import load_map
from ..outputs import SUFFIXES
from ..pipeline import decode_capture
from .common import add_capture_options, console, counters_table, progress_bar, sets_table, status, warn


def add_subparser(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "decode", help="decode a capture into one file per parameter set",
        description="Read a capture, decode it with the parameter map and write, into the output directory, "
                    "one file per parameter set (named after the set in the map, or set_XXXX after its "
                    "identifier), events, and summary.json with the decoder's counters and the loss report. "
                    "Progress and a summary table go to standard error.")
    add_capture_options(parser, map_required=True)
    parser.add_argument("--output", "-o", required=True, metavar="DIR", help="directory for the files")
    parser.add_argument("--format", "-f", choices=sorted(SUFFIXES), default="parquet",
                        help="file format (default: parquet)")
    parser.add_argument("--physical", action="store_true",
                        help="apply each parameter's scale and offset (values become float64)")
    parser.add_argument("--native-names", action="store_true",
                        help="keep the decoder's column names (the parameter id, <parameter>.<member>) instead "
                             "of parameter names and <parameter>_<member>")
    parser.add_argument("--quiet", "-q", action="store_true", help="print only warnings and errors")
    parser.set_defaults(func=_do_decode)


def _do_decode(args: argparse.Namespace) -> int:
    parameter_map = load_map(args.map)
    with progress_bar("decoding") as progress:
        result = decode_capture(args.capture, parameter_map, args.output, output_format=args.format,
                                port=args.port, keep_going=args.keep_going, physical=args.physical,
                                names="native" if args.native_names else "parameter",
                                diagnostics=sys.stderr if args.verbose else None, on_warning=warn,
                                progress=progress)
    if not args.quiet:
        console.print(sets_table(result.summary))
        console.print(counters_table(result.summary))
        console.print(f"wrote {len(result.files)} files to {args.output}", highlight=False)
    if result.capture_error is not None:
        console.print(f"[bold red]error:[/] {result.capture_error}; the packets before it were decoded",
                      highlight=False)
    return status(result.complete)
