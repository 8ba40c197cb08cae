"""What the subcommands share: the console on standard error, the progress
bar, the exit codes and the summary tables."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable, Iterator
from contextlib import contextmanager
from typing import Any

from rich.console import Console
from rich.markup import escape
from rich.progress import BarColumn, DownloadColumn, Progress, TextColumn, TimeRemainingColumn
from rich.table import Table

from ..mapfile import ParameterMap, load_map

EXIT_OK = 0
EXIT_FAILURE = 1
EXIT_USAGE = 2
EXIT_PARTIAL = 3
EXIT_CODES = """exit status:
  0  success: every packet was read and decoded
  1  failure: nothing was decoded (unreadable map or capture, bad arguments to a library call)
  2  usage error (unknown option, missing argument)
  3  partial success: the output was written, but part of the capture was damaged or
     some packets could not be decoded (see the summary)"""

#: Progress, tables, warnings and errors; data goes to standard output or
#: files. Messages are not wrapped, and a log file gets whole table rows.
console = Console(stderr=True, soft_wrap=True, width=None if sys.stderr.isatty() else 160)


def add_capture_options(parser: argparse.ArgumentParser, map_required: bool, many: bool = False) -> None:
    if many:
        parser.add_argument("capture", metavar="CAPTURE", nargs="+",
                            help="pcap or pcapng files of the UDP stream, or glob patterns ('fleet/**/*.pcapng'); "
                                 "'-' reads one from standard input (tcpdump -w - | ...)")
    else:
        parser.add_argument("capture", metavar="CAPTURE",
                            help="pcap or pcapng file of the UDP stream, a FIFO, or '-' for standard input")
    parser.add_argument("--map", "-m", required=map_required, metavar="MAP",
                        help="parameter map file (TOML, or JSON when named *.json)")
    parser.add_argument("--port", type=int, metavar="PORT",
                        help="only UDP datagrams from or to this port (default: every UDP datagram)")
    parser.add_argument("--keep-going", "-k", action="store_true",
                        help="skip damaged parts of the capture and count them, instead of stopping there")
    parser.add_argument("--verbose", "-v", action="store_true",
                        help="show the decoder's diagnostic lines on standard error")


def read_map(path: str | None) -> ParameterMap:
    return load_map(path) if path else ParameterMap()


def warn(message: str) -> None:
    console.print(f"[yellow]warning:[/] {escape(message)}", highlight=False)


@contextmanager
def progress_bar(description: str) -> Iterator[Callable[[int, int], None]]:
    """A progress bar over bytes, shown only when standard error is a terminal."""
    with Progress(TextColumn("{task.description}"), BarColumn(), DownloadColumn(), TimeRemainingColumn(),
                  console=console, transient=True, disable=not console.is_terminal) as bar:
        task = bar.add_task(description, total=None)

        def update(done: int, total: int) -> None:
            bar.update(task, completed=done, total=total)

        yield update


def sets_table(summary: dict[str, Any]) -> Table:
    table = Table(title="parameter sets", title_justify="left")
    for heading in ("set", "identifier", "rows", "span s", "rows/s", "lost", "gaps", "dup", "reord", "resets",
                    "unmapped"):
        table.add_column(heading, justify="left" if heading in ("set", "identifier", "unmapped") else "right")
    for entry in summary["sets"]:
        losses = entry["losses"]
        span, rate = entry["span_seconds"], entry["rate_per_second"]
        table.add_row(entry["name"], entry["identifier"], str(entry["rows"]),
                      "" if span is None else f"{span:.3f}", "" if rate is None else f"{rate:.1f}",
                      str(losses["lost"]), str(losses["gaps"]), str(losses["duplicates"]),
                      str(losses["reordered"]), str(losses["resets"]),
                      ", ".join(str(index) for index in entry["unmapped"]))
    return table


def counters_table(summary: dict[str, Any]) -> Table:
    table = Table(title="packets", title_justify="left")
    table.add_column("counter")
    table.add_column("count", justify="right")
    capture = summary.get("capture", {})
    for name in ("records", "udp_packets", "skipped", "filtered", "damaged"):
        if name in capture:
            table.add_row(f"capture {name.replace('_', ' ')}", str(capture[name]))
    for name, value in summary["counters"].items():
        table.add_row(name.replace("_", " "), str(value))
    table.add_row("events decoded", str(summary["events"]))
    table.add_row("layout collisions", str(len(summary["collisions"])))
    return table


def status(complete: bool) -> int:
    return EXIT_OK if complete else EXIT_PARTIAL


def stdout_is_terminal() -> bool:
    return sys.stdout.isatty()
