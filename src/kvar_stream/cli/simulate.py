"""kvar-stream simulate: a capture of a simulated device."""

from __future__ import annotations

import argparse
import os
from contextlib import ExitStack
from datetime import UTC, datetime
from typing import TYPE_CHECKING, Any

from .example_map import NAME, example_map
from .support.common import EXIT_FAILURE, EXIT_OK, EXIT_USAGE, error, say

if TYPE_CHECKING:
    from ..mapfile import Duration


def _duration(text: str) -> Duration:
    from ..mapfile import Duration

    try:
        return Duration.parse(text)
    except ValueError as problem:
        raise argparse.ArgumentTypeError(str(problem)) from None


def _period(text: str) -> Duration:
    period = _duration(text)
    if period.nanoseconds < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is shorter than 1 ns, the simulator's step of time")
    return period


def _rate(text: str) -> float:
    value = float(text)
    if not 0 <= value <= 1:
        raise argparse.ArgumentTypeError(f"{text} is not a probability from 0 to 1")
    return value


def _start(text: str) -> int:
    moment = datetime.fromisoformat(text)
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=UTC)
    return int(moment.timestamp()) * 10**9 + moment.microsecond * 1000


def add_subparser(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "simulate",
        help="write a pcapng capture of a simulated device",
        description="Simulate a device that streams the map's parameter sets (each at its period, with "
        "plausible signals), encoded by the device library, over UDP; write the capture as "
        "pcapng, send the datagrams to a live listener (--udp), or write the packets as the "
        "COBS-framed byte stream of a serial link (--cobs). Loss, duplicates, reordering, resets, "
        "garbage and events can be added for testing decoders. Prints what was sent to standard "
        "error.",
    )
    parser.add_argument(
        "--map",
        "-m",
        metavar="MAP",
        help=f"parameter map file (default: the example map, {NAME}, as example-map writes it)",
    )
    parser.add_argument("--output", "-o", metavar="CAPTURE", help="pcapng file to write")
    parser.add_argument(
        "--overwrite",
        action="store_true",
        help="replace CAPTURE and the --cobs FILE if they exist (without it, refused)",
    )
    parser.add_argument(
        "--udp",
        type=_address,
        metavar="HOST:PORT",
        help="send every packet as a UDP datagram to HOST:PORT, in real time unless --rate",
    )
    parser.add_argument(
        "--rate",
        type=_packet_rate,
        metavar="PACKETS/S",
        help="with --udp: send at this rate instead (0: as fast as possible)",
    )
    parser.add_argument(
        "--cobs",
        metavar="FILE",
        help="write the packets as a COBS-framed byte stream (each packet COBS-encoded and "
        "ended by a zero byte), as a serial link carries them",
    )
    parser.add_argument(
        "--duration", type=_duration, default="10 s", help="how long the device streams (default: 10 s)"
    )
    parser.add_argument(
        "--period", type=_period, default="100 ms", help="period of sets without one in the map (default: 100 ms)"
    )
    parser.add_argument(
        "--identifier-interval", type=_duration, default="1 s", help="how often each set is announced (default: 1 s)"
    )
    parser.add_argument(
        "--clock-start",
        type=int,
        default=0,
        metavar="TICKS",
        help="device clock at the start, in ticks (4294967295 is 1 tick before it wraps)",
    )
    parser.add_argument(
        "--start", type=_start, metavar="ISO-TIME", help="capture time of the start (default: 2024-01-01T00:00:00Z)"
    )
    parser.add_argument(
        "--reset-at",
        type=_duration,
        action="append",
        default=[],
        metavar="TIME",
        help="restart the device this long after the start (repeatable)",
    )
    parser.add_argument("--events", type=_period, metavar="INTERVAL", help="send an event this often")
    parser.add_argument("--loss", type=_rate, default=0.0, help="probability that a packet is lost")
    parser.add_argument("--duplicate", type=_rate, default=0.0, help="probability that a packet arrives twice")
    parser.add_argument(
        "--reorder", type=_rate, default=0.0, help="probability that a packet arrives after the next one"
    )
    parser.add_argument(
        "--garbage", type=_rate, default=0.0, help="probability of a datagram of random bytes before a packet"
    )
    parser.add_argument("--seed", type=int, default=0, help="seed of the random choices (default: 0)")
    parser.add_argument("--port", type=int, default=5005, help="UDP port (default: 5005)")
    parser.set_defaults(func=_do_simulate)


def _packet_rate(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"{text} is not a rate of 0 or more packets per second")
    return value


def _address(text: str) -> tuple[str, int]:
    from ..udp import parse_address

    try:
        return parse_address(text)
    except ValueError as problem:
        raise argparse.ArgumentTypeError(str(problem)) from None


def _do_simulate(args: argparse.Namespace) -> int:
    if args.output is None and args.udp is None and args.cobs is None:
        error("nothing to write: give --output, --udp or --cobs")
        return EXIT_USAGE
    taken = [path for path in (args.output, args.cobs) if path is not None and os.path.lexists(path)]
    if taken and not args.overwrite:
        error(f"{taken[0]}: exists already; give --overwrite to replace it, or another name")
        return EXIT_FAILURE
    from ..framing import CobsWriter
    from ..mapfile import load_map, loads_map
    from ..simulator import PacketSink, Simulation, simulate
    from ..udp import UdpSender

    if args.map is None:
        parameter_map = loads_map(example_map().read_text(encoding="utf-8"), NAME)
        say(f"no --map: simulating the example map (kvar-stream example-map writes it to {NAME})")
    else:
        parameter_map = load_map(args.map)
    start: dict[str, Any] = {} if args.start is None else {"start_ns": args.start}
    options = Simulation(
        duration=args.duration,
        period=args.period,
        identifier_interval=args.identifier_interval,
        clock_start=args.clock_start % 2**32,
        resets=tuple(args.reset_at),
        events=args.events,
        loss=args.loss,
        duplicate=args.duplicate,
        reorder=args.reorder,
        garbage=args.garbage,
        seed=args.seed,
        **start,
    )
    with ExitStack() as stack:
        sinks: list[PacketSink] = []
        if args.udp is not None:
            host, port = args.udp
            try:
                sinks.append(stack.enter_context(UdpSender(args.udp, args.rate)))
            except OSError as caught:
                raise OSError(f"cannot send to {host}:{port}: {caught}") from caught
        if args.cobs is not None:
            sinks.append(stack.enter_context(CobsWriter(args.cobs, overwrite=args.overwrite)))
        try:
            result = simulate(
                parameter_map, args.output, options, port=args.port, sinks=sinks, overwrite=args.overwrite
            )
        except ConnectionRefusedError:
            if args.udp is None:
                raise
            error(
                f"nothing listens on {host}:{port} (the datagrams were refused): start "
                f"'kvar-stream listen --port {port}' there first, or send elsewhere with --udp"
            )
            return EXIT_FAILURE
    targets = [target for target in (args.output, args.cobs) if target is not None]
    if args.udp is not None:
        targets.append("{}:{}".format(*args.udp))
    say(
        f"wrote {result.packets} packets to {' and '.join(targets)}: {result.identifier_packets} identifier, "
        f"{result.data_packets} data, {result.event_packets} event; {result.lost} lost, "
        f"{result.duplicated} duplicated, {result.reordered} reordered, {result.garbage} garbage, "
        f"{result.resets} resets"
    )
    return EXIT_OK
