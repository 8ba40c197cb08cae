"""kvar-stream plot: a PNG of chosen parameters over device time."""

from __future__ import annotations

import argparse
from pathlib import Path

from .support.common import EXIT_FAILURE, EXIT_OK, error, progress_bar, read_map, say, warn
from .support.errors import require_extra

#: kvar_stream.plotting.MAX_PANELS, named here so that building the parser
#: does not import numpy and pyarrow.
MAX_PANELS = 20


def add_subparser(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "plot",
        help="plot parameters over device time into a PNG file",
        description="Plot the chosen parameters, one panel each, over device time (in seconds when the map "
        "gives the clock tick). SOURCE is a capture (decoded on the fly with --map) or a "
        "directory written by decode. A struct parameter plots all its members; a column that "
        "several sets hold plots one line per set. Values are physical: raw values are scaled "
        "with the scale and offset noted in the files, and the axis names the unit. Needs the "
        "plot extra (matplotlib).",
    )
    parser.add_argument("source", metavar="SOURCE", help="capture file, or directory of decoded files")
    parser.add_argument("--map", "-m", metavar="MAP", help="parameter map (for a capture)")
    parser.add_argument(
        "--parameter",
        "-p",
        action="append",
        required=True,
        metavar="NAME",
        help=f"column or parameter to plot, one panel each (repeatable; an image holds {MAX_PANELS})",
    )
    parser.add_argument("--output", "-o", required=True, metavar="PNG", help="image file to write")
    parser.add_argument("--title", help="title above the panels")
    parser.add_argument(
        "--physical",
        action="store_true",
        help="decode with scale and offset applied (for a capture; the plot shows physical values either way)",
    )
    parser.add_argument("--port", type=int, metavar="PORT", help="only this UDP port (for a capture)")
    parser.set_defaults(func=_do_plot)


def _do_plot(args: argparse.Namespace) -> int:
    # Before decoding: a missing library should not cost a capture's decoding.
    require_extra("matplotlib", "plot")
    from ..plotting import PlotError, load_decoded, plot_parameters

    names = args.parameter
    if len(names) > MAX_PANELS:
        warn(f"plotting the first {MAX_PANELS} of {len(names)} parameters: one image holds {MAX_PANELS} panels")
        names = names[:MAX_PANELS]
    if Path(args.source).is_dir():
        tables = load_decoded(args.source)
    else:
        from ..pipeline import decode_capture

        with progress_bar("decoding") as progress:
            result = decode_capture(
                args.source,
                read_map(args.map),
                keep_tables=True,
                port=args.port,
                keep_going=True,
                physical=args.physical,
                progress=progress,
            )
        for message in result.summary.warnings:
            warn(message)
        tables = {key: table.to_pyarrow() for key, table in result.tables.items()}
    try:
        path = plot_parameters(tables, names, args.output, args.title, on_warning=warn)
    except PlotError as caught:
        error(str(caught))
        return EXIT_FAILURE
    say(f"wrote {path}")
    return EXIT_OK
