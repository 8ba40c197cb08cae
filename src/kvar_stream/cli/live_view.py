"""What the live subcommands (listen, serial) share: their output options,
stopping on Ctrl-C or SIGTERM, the status line on a terminal and the report
at the end."""

from __future__ import annotations

import argparse
import signal
import sys
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

from rich.live import Live
from rich.markup import escape
from rich.text import Text

from ..live import LiveDecoder, LiveStatus
from ..mapfile import load_map
from ..rolling import ROTATE_BYTES, ROTATE_SECONDS
from .common import EXIT_OK, EXIT_PARTIAL, console, counters_table, sets_table, warn


def add_live_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--map", "-m", required=True, metavar="MAP", help="parameter map file")
    parser.add_argument("--output", "-o", required=True, metavar="DIR",
                        help="directory for the rolling Parquet files and summary.json")
    parser.add_argument("--record", metavar="FILE.pcapng",
                        help="also keep every packet received, with its arrival time, in a pcapng capture")
    parser.add_argument("--rotate-seconds", type=float, default=ROTATE_SECONDS, metavar="SECONDS",
                        help=f"start new files this often (default: {ROTATE_SECONDS:g})")
    parser.add_argument("--rotate-mib", type=float, default=ROTATE_BYTES / 2**20, metavar="MIB",
                        help=f"start a new file once one reaches this size (default: {ROTATE_BYTES >> 20})")
    parser.add_argument("--physical", action="store_true",
                        help="apply each parameter's scale and offset (values become float64)")
    parser.add_argument("--native-names", action="store_true",
                        help="keep the decoder's column names instead of parameter names")
    parser.add_argument("--quiet", "-q", action="store_true", help="print only warnings and errors")
    parser.add_argument("--verbose", "-v", action="store_true",
                        help="show the decoder's diagnostic lines on standard error")


def live_decoder(args: argparse.Namespace, record_port: int = 5005) -> LiveDecoder:
    return LiveDecoder(load_map(args.map), args.output, rotate_seconds=args.rotate_seconds,
                       rotate_bytes=int(args.rotate_mib * 2**20), record=args.record, record_port=record_port,
                       names="native" if args.native_names else "parameter", physical=args.physical,
                       diagnostics=sys.stderr if args.verbose else None, on_warning=warn)


@contextmanager
def stop_on_signals() -> Iterator[Callable[[], bool]]:
    """Yields stop(), true once SIGINT or SIGTERM has come. A second signal
    raises KeyboardInterrupt: the source is then not drained, but the files
    are still completed (a third one, during that, leaves them under their
    temporary names)."""
    stopping = False

    def handle(number: int, frame: object) -> None:
        nonlocal stopping
        if stopping:
            raise KeyboardInterrupt
        stopping = True

    previous = {number: signal.signal(number, handle) for number in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield lambda: stopping
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def _status_text(title: str, status: LiveStatus, extra: str) -> Text:
    return Text(f"{title}  {status.seconds:7.1f} s  {status.packets_per_second:10,.0f} packets/s  "
                f"{status.packets:,} packets  {status.sets} sets  {status.rows:,} rows  {status.lost:,} lost  "
                f"{status.errors:,} errors  {status.events:,} events  {extra}{status.files} files")


@contextmanager
def status_line(title: str, extra: Callable[[dict[str, Any]], str]) -> Iterator[Callable[[LiveStatus], None]]:
    """A status line kept up to date on standard error when it is a terminal."""
    with Live(Text(f"{title}  waiting"), console=console, transient=True, auto_refresh=False,
              redirect_stdout=False, redirect_stderr=False) as live:

        def update(status: LiveStatus) -> None:
            if console.is_terminal:
                live.update(_status_text(title, status, extra(status.source)), refresh=True)

        yield update


def report(summary: dict[str, Any], directory: str, quiet: bool, trouble: list[str]) -> int:
    """Prints the summary tables and the troubles found; returns the exit status."""
    if not quiet:
        console.print(sets_table(summary))
        console.print(counters_table(summary))
        console.print(f"wrote {len(summary['files'])} files and summary.json to {escape(directory)}"
                      + (f", recorded {escape(summary['record'])}" if "record" in summary else ""),
                      highlight=False)
    for message in trouble:
        warn(message)
    errors = sum(summary["counters"][name] for name in ("identifier_decoding_errors", "data_decoding_errors",
                                                        "event_decoding_errors", "other_errors"))
    return EXIT_PARTIAL if errors or trouble else EXIT_OK
