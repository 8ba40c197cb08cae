"""A device that streams the parameter sets of a map, built on the exported
C encoder, with a network that can lose, duplicate and reorder packets.

Each named set of the map (or, without sets, one set of every parameter) is
sampled at its period with plausible signals, and the encoder paces its
identifier packets. The device clock ticks at the map's tick (1 ms without
one) and may start anywhere, so that its 32-bit wrap comes early; resets
restart it and every set's sequence counter. Garbage datagrams, events and
network effects are drawn from a seeded generator, so a simulation repeats
exactly.
"""

from __future__ import annotations

import heapq
import math
import os
import random
import struct
from collections.abc import Iterator, Sequence
from contextlib import ExitStack
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Protocol

import numpy as np

from .device import DeviceParameterSet, event_packet
from .mapfile import Duration, Parameter, ParameterMap, SetSpec
from .recording import PcapngWriter
from .value_types import VALUE_TYPES

#: 2024-01-01T00:00:00Z, where simulated captures start unless told otherwise.
DEFAULT_START_NS = 1_704_067_200 * 10**9


@dataclass
class Simulation:
    """What to simulate; times are Durations, rates are probabilities per packet."""

    duration: Duration = field(default_factory=lambda: Duration.parse("10 s"))
    #: Period of sets that have none in the map.
    period: Duration = field(default_factory=lambda: Duration.parse("100 ms"))
    identifier_interval: Duration = field(default_factory=lambda: Duration.parse("1 s"))
    #: Device clock at the start, in ticks.
    clock_start: int = 0
    start_ns: int = DEFAULT_START_NS
    #: Times after the start at which the device restarts.
    resets: tuple[Duration, ...] = ()
    #: One event every so often (event ids 1 to 3 in turn), or none.
    events: Duration | None = None
    loss: float = 0.0
    duplicate: float = 0.0
    reorder: float = 0.0
    garbage: float = 0.0
    seed: int = 0


@dataclass
class SimulationResult:
    packets: int = 0
    data_packets: int = 0
    identifier_packets: int = 0
    event_packets: int = 0
    lost: int = 0
    duplicated: int = 0
    reordered: int = 0
    garbage: int = 0
    resets: int = 0


def default_sets(parameter_map: ParameterMap) -> tuple[SetSpec, ...]:
    """The map's sets, or one set "all" of every parameter."""
    if parameter_map.sets:
        return parameter_map.sets
    return (SetSpec("all", tuple(parameter.id for parameter in parameter_map.parameters)),)


def signal(parameter: Parameter, member: int, key: str, seconds: float, sample: int) -> object:
    """A plausible value of one column at a time: slow sines, ramps, a square wave."""
    phase = 2 * math.pi * seconds / (2 + (parameter.id + member) % 7)
    if key in ("f32", "f64"):
        return 20 + 10 * math.sin(phase) + 0.1 * math.sin(37 * phase)
    if key == "bool":
        return math.sin(phase) > 0
    if key == "char":
        return bytes([65 + sample % 26])
    bits = 8 * VALUE_TYPES[key].size
    if key.startswith("i"):
        return int(min(min(bits, 32) ** 2 * 10, 2 ** (bits - 1) - 1) * math.sin(phase))
    if bits >= 32:
        return sample
    return int((2 ** (bits - 2)) * (1 + math.sin(phase)))


class _Device:
    """The device's sets as the encoder keeps them, rebuilt on every reset."""

    def __init__(self, parameter_map: ParameterMap, sets: tuple[SetSpec, ...]) -> None:
        self.map = parameter_map
        self.named_sets = sets
        self.sets: list[DeviceParameterSet] = []
        self.formats: list[list[tuple[Parameter, str]]] = []
        self.samples = [0] * len(sets)
        self.start()

    def start(self) -> None:
        self.close()
        for named_set in self.named_sets:
            device_set = DeviceParameterSet(len(named_set.parameters))
            formats = []
            for parameter_id in named_set.parameters:
                parameter = self.map.parameter(parameter_id)
                assert parameter is not None
                device_set.add(parameter_id, parameter.size)
                keys = [parameter.type] if isinstance(parameter.type, str) else [m.type for m in parameter.type]
                formats.append((parameter, "<" + "".join(VALUE_TYPES[key].struct_format for key in keys)))
            self.sets.append(device_set)
            self.formats.append(formats)

    def sample(self, number: int, seconds: float, timestamp: int, identifier_interval: int, first: bool) -> list[bytes]:
        device_set = self.sets[number]
        sample = self.samples[number]
        self.samples[number] += 1
        for parameter, layout in self.formats[number]:
            keys = [parameter.type] if isinstance(parameter.type, str) else [m.type for m in parameter.type]
            values = [signal(parameter, member, key, seconds, sample) for member, key in enumerate(keys)]
            device_set.set_value(parameter.id, struct.pack(layout, *values))
        packets = []
        announce = device_set.identifier_packet(timestamp, 0 if first else identifier_interval)
        if announce is not None:
            packets.append(announce)
        data = device_set.data_packet(timestamp)
        if data is not None:
            packets.append(data)
        return packets

    def close(self) -> None:
        for device_set in self.sets:
            device_set.close()
        self.sets, self.formats = [], []


class PacketSink(Protocol):
    """Where simulated packets go: a capture file, a COBS stream, a UDP socket."""

    def write(self, packets: list[bytes], capture_ns: list[int] | np.ndarray) -> None: ...


def simulate(
    parameter_map: ParameterMap,
    path: str | os.PathLike[str] | None,
    options: Simulation,
    port: int = 5005,
    sinks: Sequence[PacketSink] = (),
    overwrite: bool = True,
) -> SimulationResult:
    """Writes a pcapng capture (unless path is None) of the device streaming
    for options.duration, and hands the same packets, with their capture
    times, to every sink (which the caller closes). Without overwrite, a
    file at path is not replaced (FileExistsError)."""
    result = SimulationResult()
    sets = default_sets(parameter_map)
    steps = _steps(sets, options)
    with ExitStack() as stack:
        outputs = list(sinks)
        if path is not None:
            outputs.insert(0, stack.enter_context(PcapngWriter(path, port, exclusive=not overwrite)))
        stream = _device_stream(parameter_map, sets, steps, options, result)
        for packets, times in _network(stream, options, result):
            for output in outputs:
                output.write(packets, times)
            result.packets += len(packets)
    return result


def _steps(sets: tuple[SetSpec, ...], options: Simulation) -> dict[int, int]:
    """The period of each set by its number, and of the events as -1, in
    whole nanoseconds: each at least 1, so that simulated time moves on."""
    periods = {number: named_set.period or options.period for number, named_set in enumerate(sets)}
    if options.events is not None:
        periods[-1] = options.events
    for number, period in periods.items():
        if period.nanoseconds < 1:
            what = "the events" if number < 0 else f"set {sets[number].name!r}"
            raise ValueError(
                f"the period of {what} ({period.text!r}) is shorter than 1 ns, the simulator's step of time"
            )
    return {number: int(period.nanoseconds) for number, period in periods.items()}


def _device_stream(
    parameter_map: ParameterMap,
    sets: tuple[SetSpec, ...],
    steps: dict[int, int],
    options: Simulation,
    result: SimulationResult,
) -> Iterator[tuple[int, bytes]]:
    """(send time in ns since the start, packet) in sending order: each set
    (and the events, as -1) every so many steps of 1 ns."""
    tick = parameter_map.tick or Duration.parse("1 ms")
    tick_ns = tick.nanoseconds
    end = int(options.duration.nanoseconds)
    interval = max(1, round(options.identifier_interval.nanoseconds / tick_ns))
    resets = sorted(int(reset.nanoseconds) for reset in options.resets)
    # Sets start at once, events after their first interval.
    queue = [(0 if number >= 0 else step, number) for number, step in steps.items()]
    heapq.heapify(queue)
    device = _Device(parameter_map, sets)
    clock_origin, clock_start = 0, options.clock_start
    fresh = set(range(len(sets)))
    event_counts = [0, 0, 0]
    try:
        while queue and queue[0][0] <= end:
            now, number = heapq.heappop(queue)
            while resets and resets[0] <= now:
                clock_origin, clock_start = resets.pop(0), 0
                device.start()
                fresh = set(range(len(sets)))
                result.resets += 1
            timestamp = (clock_start + int(Fraction(now - clock_origin) / tick_ns)) % 2**32
            if number < 0:
                event_id = 1 + result.event_packets % 3
                sequence = event_counts[event_id - 1]
                event_counts[event_id - 1] = (sequence + 1) % 2**16
                yield now, event_packet(event_id, sequence, timestamp, f"event {result.event_packets}".encode())
                result.event_packets += 1
                heapq.heappush(queue, (now + steps[-1], -1))
                continue
            for packet in device.sample(number, now / 1e9, timestamp, interval, number in fresh):
                if packet[0] == 1:
                    result.identifier_packets += 1
                else:
                    result.data_packets += 1
                yield now, packet
            fresh.discard(number)
            heapq.heappush(queue, (now + steps[number], number))
    finally:
        device.close()


def _network(
    stream: Iterator[tuple[int, bytes]], options: Simulation, result: SimulationResult, window: int = 4096
) -> Iterator[tuple[list[bytes], list[int]]]:
    """Loses, duplicates, reorders and adds garbage, in windows of packets;
    capture times keep increasing, as a capture's do."""
    chance = random.Random(options.seed)
    packets: list[bytes] = []
    times: list[int] = []
    last = -1

    def emit() -> tuple[list[bytes], list[int]]:
        nonlocal last
        for at in range(len(packets) - 1):
            if chance.random() < options.reorder:
                # The earlier packet is held up and arrives just after the later one.
                packets[at], packets[at + 1] = packets[at + 1], packets[at]
                times[at], times[at + 1] = times[at + 1], times[at + 1] + 1
                result.reordered += 1
        stamps = []
        for when in times:
            last = max(last + 1, when)
            stamps.append(options.start_ns + last)
        batch = (list(packets), stamps)
        packets.clear()
        times.clear()
        return batch

    for now, packet in stream:
        # Up to half a millisecond on the way.
        arrival = now + chance.randrange(50_000, 500_000)
        if chance.random() < options.garbage:
            packets.append(bytes(chance.getrandbits(8) for _ in range(chance.randrange(1, 48))))
            times.append(arrival)
            result.garbage += 1
        if chance.random() < options.loss:
            result.lost += 1
            continue
        packets.append(packet)
        times.append(arrival)
        if chance.random() < options.duplicate:
            packets.append(packet)
            times.append(arrival + 1)
            result.duplicated += 1
        if len(packets) >= window:
            yield emit()
    if packets:
        yield emit()
