"""kvar-stream listen: decode a device's live UDP stream."""

from __future__ import annotations

import argparse

from .support.common import say, stop_on_signals, warn
from .support.live import add_live_options, live_session, report, status_line

#: The receive buffer that kvar_stream.udp asks for by default, in MiB.
BUFFER_MIB = 64


def add_subparser(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "listen",
        help="decode a live UDP stream into rolling Parquet or MCAP files",
        description="Receive UDP datagrams (one packet each) on a port, decode them as they arrive and write, "
        "per parameter set, Parquet (or MCAP) files into DIR/<set>/ that roll over by time and size; "
        "each file appears under its final name once it is complete. --live also serves the rows "
        "to viewers over WebSocket as they are decoded. summary.json is kept up to date "
        "every second. On a terminal a status line shows packets/s, sets, rows, losses and "
        "errors. Ctrl-C or SIGTERM stops: what was received is decoded, every file completed, "
        "and the summary printed. Datagrams the kernel dropped because the receive buffer was "
        "full are reported apart from losses on the network.",
    )
    parser.add_argument(
        "--port",
        "-p",
        type=int,
        required=True,
        help="UDP port to listen on (0: a free port, printed at start, also with --quiet)",
    )
    parser.add_argument(
        "--bind",
        default="0.0.0.0",
        metavar="ADDR",
        help="local address to listen on (default: 0.0.0.0, every IPv4 address; :: for IPv6)",
    )
    parser.add_argument(
        "--buffer-mib",
        type=float,
        default=BUFFER_MIB,
        metavar="MIB",
        help=f"socket receive buffer (default: {BUFFER_MIB}; beyond net.core.rmem_max only as root)",
    )
    add_live_options(parser)
    parser.set_defaults(func=_do_listen)


def _do_listen(args: argparse.Namespace) -> int:
    from ..udp import UdpReceiver

    with stop_on_signals() as stop, UdpReceiver(args.port, args.bind, int(args.buffer_mib * 2**20)) as receiver:
        host, port = receiver.address
        session, leftovers = live_session(args, record_port=port)
        wanted = int(args.buffer_mib * 2**20)
        if not args.quiet:
            say(
                f"listening on {host}:{port}, receive buffer {receiver.buffer / 2**20:.1f} MiB; "
                f"writing to {args.output}"
            )
        elif args.port == 0:
            # The one thing a caller cannot know otherwise.
            say(f"listening on {host}:{port}")
        if receiver.buffer < wanted:
            warn(
                f"the kernel granted a receive buffer of {receiver.buffer / 2**20:.1f} MiB of the "
                f"{wanted / 2**20:.1f} MiB asked for (raise net.core.rmem_max)"
            )

        def source() -> dict[str, object]:
            return {
                "udp": f"{host}:{port}",
                "datagrams": receiver.stats.datagrams,
                "bytes": receiver.stats.bytes,
                "receive_buffer": receiver.buffer,
                "kernel_drops": receiver.kernel_drops(),
            }

        with status_line(f"{host}:{port}", _drops) as on_status:
            summary = session.run(receiver.receive_into, stop, source, on_status)
    drops = summary.live.source["kernel_drops"] if summary.live is not None else None
    trouble = leftovers + (
        [
            (
                f"the kernel dropped {drops} datagrams because the receive buffer was full: the decoder did not "
                "keep up (try a larger --buffer-mib)"
            )
        ]
        if drops
        else []
    )
    return report(summary, args.output, args.quiet, trouble)


def _drops(source: dict[str, object]) -> str:
    drops = source.get("kernel_drops")
    return "" if drops is None else f"{drops:,} kernel drops"
