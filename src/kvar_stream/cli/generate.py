"""kvar-stream generate: firmware C code or Markdown tables from a map."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path

from .support.common import EXIT_OK, say


def add_subparser(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "generate",
        help="write firmware C code, or Markdown tables, from a map",
        description="Generate from a parameter map what the other end needs: the firmware's C files (a header "
        "and a source over the device library) or Markdown tables of the parameters, sets and "
        "events for a team's documentation.",
    )
    targets = parser.add_subparsers(dest="target", required=True, metavar="TARGET")
    c_code = targets.add_parser(
        "c",
        help="a C11 header and source for the firmware",
        description="Write PREFIX.h and PREFIX.c into DIR: constants for every parameter id, set identifier "
        "and event id and the map's hash; per scaled or limited parameter its scale, offset and "
        "range and functions between physical and raw values; per set a sample struct, its period "
        "in ticks, an init function and functions that build its identifier and data packets "
        "(every value little-endian) and tell when they are due; per event a function that builds "
        "its packet. Files whose text is unchanged are left as they are.",
    )
    c_code.add_argument("map", metavar="MAP", help="parameter map file (TOML, or JSON when named *.json)")
    c_code.add_argument("--output", "-o", required=True, metavar="DIR", help="directory to write the files into")
    c_code.add_argument(
        "--prefix",
        metavar="NAME",
        help="start of every generated name and of the file names (default: the map's file name without suffix)",
    )
    c_code.add_argument(
        "--context",
        action="store_true",
        help="keep the state in a caller-owned PREFIX_context_t that every function takes first, for "
        "several devices or instances in one image (default: in static storage)",
    )
    markdown = targets.add_parser(
        "markdown",
        help="Markdown tables of the parameters, sets and events",
        description="Print Markdown tables of the map's parameters, sets and events, or write them to FILE.",
    )
    markdown.add_argument("map", metavar="MAP", help="parameter map file (TOML, or JSON when named *.json)")
    markdown.add_argument("--output", "-o", metavar="FILE", help="file to write (default: standard output)")
    parser.set_defaults(func=_do_generate)


def _do_generate(args: argparse.Namespace) -> int:
    from ..generate import default_prefix, generate_c, generate_markdown
    from ..mapfile import load_map

    parameter_map = load_map(args.map)
    origin = Path(args.map).name
    if args.target == "markdown":
        text = generate_markdown(parameter_map, origin=origin)
        if args.output is None:
            sys.stdout.write(text)
            return EXIT_OK
        files = {Path(args.output): text}
    else:
        generated = generate_c(
            parameter_map, args.prefix or default_prefix(args.map), origin=origin, context=args.context
        )
        Path(args.output).mkdir(parents=True, exist_ok=True)
        files = {Path(args.output, name): text for name, text in generated.items()}
    for path, text in files.items():
        # An unchanged file keeps its time stamp, so that make does not rebuild the firmware.
        if path.is_file() and path.read_bytes() == text.encode("utf-8"):
            say(f"{path} is up to date")
        else:
            path.write_text(text, encoding="utf-8", newline="\n")
            say(f"wrote {path}")
    return EXIT_OK
