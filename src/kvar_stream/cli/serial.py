"""kvar-stream serial: decode a COBS-framed packet stream from a serial port or a file."""

from __future__ import annotations

import argparse
from typing import Any

from .support.common import say, stop_on_signals
from .support.errors import without_errno
from .support.live import add_live_options, live_session, report, status_line


def add_subparser(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "serial",
        help="decode the COBS-framed stream of a serial port or file into rolling Parquet or MCAP files",
        description="Read packets framed with COBS (each packet COBS-encoded and ended by a zero byte) from a "
        "serial port (a device such as /dev/ttyUSB0, or a pyserial URL such as "
        "socket://host:port) or from a file holding such a stream, and decode them as listen "
        "does: rolling Parquet (or MCAP) files per parameter set in DIR/<set>/, summary.json, a "
        "status line on a terminal, with --live the rows served to viewers. Frames that are not "
        "valid COBS are counted and skipped; decoding resumes at the next zero byte. A file is "
        "read to its end; a port until Ctrl-C or SIGTERM, or until it goes away.",
    )
    parser.add_argument("source", metavar="PORT|FILE", help="serial port, pyserial URL, or file")
    parser.add_argument("--baud", type=int, default=115200, help="baud rate of the port (default: 115200)")
    add_live_options(parser)
    parser.set_defaults(func=_do_serial)


def _do_serial(args: argparse.Namespace) -> int:
    from ..serial_link import SerialSource

    with stop_on_signals() as stop, SerialSource(args.source, args.baud) as source:
        session, leftovers = live_session(args)
        if not args.quiet:
            say(f"reading {args.source}; writing to {args.output}")
        with status_line(args.source, _frames) as on_status:
            summary = session.run(source.receive, stop, source.info, on_status)
    info = summary.live.source if summary.live is not None else source.info()
    trouble = list(leftovers)
    if info["corrupt_frames"]:
        trouble.append(f"{info['corrupt_frames']} frames were not valid COBS and were skipped")
    if info["unfinished_bytes"]:
        trouble.append(
            f"the stream ended inside a frame ({info['unfinished_bytes']} bytes without their closing zero byte)"
        )
    if info["error"]:
        trouble.append(f"the port failed: {without_errno(info['error'])}")
    return report(summary, args.output, args.quiet, trouble)


def _frames(source: dict[str, Any]) -> str:
    return f"{source['corrupt_frames']} corrupt frames"
