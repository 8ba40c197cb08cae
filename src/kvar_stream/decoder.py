"""Decoding batches of packets into one table per parameter set, with time
base, loss report, events and tolerance for what the map does not know.

The extension module's ``StreamProcessor`` does the decoding. Around it the
decoder watches the identifier packets (a few per second per set) so that

- a parameter an identifier packet announces but the map lacks, or announces
  with another size than its type has, is decoded raw instead of costing the
  whole set: the decoder puts a stand-in descriptor into the native map just
  before that packet reaches the processor;
- a set identifier announced again with a different layout (two index lists
  whose CRC-16 collide, or a device whose firmware changed) is reported as a
  collision, and the rows that follow are decoded with the new layout rather
  than read with the old one;

and after every batch it flushes each set and adds its own columns beside the
module's: unwrapped device time and sequence number, reset epoch, the time in
the map's clock tick, and capture and wall-clock times from the capture.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from fractions import Fraction
from typing import Any, Literal, TextIO

import numpy as np
import pyarrow as pa

import kvar_stream_cpp as kvar

from . import device
from .batch import PacketBatch
from .mapfile import Column, Duration, Parameter, ParameterMap
from .native_output import NativeStdout
from .protocol import DATA, EVENT, HEADER_SIZE, IDENTIFIER, IDENTIFIER_HEADER_SIZE, identifier_items
from .timebase import DEFAULT_WINDOW, LossReport, SetTimeline

#: The nine counters of the module's KvarStreamStatistics, in its order.
COUNTERS = ("identifier_decoding_errors", "data_decoding_errors", "event_decoding_errors", "other_errors",
            "received_events_packets", "received_identifier_packets", "received_data_packets",
            "received_unresolved_data_packets", "received_other_packets")
ERROR_COUNTERS = COUNTERS[:4]
RAW_PREFIX = "param_"
_UNSIGNED = {1: "u8", 2: "u16", 4: "u32", 8: "u64"}

Names = Literal["parameter", "native"]


@dataclass
class SetTable:
    """Rows of one parameter set decoded since the previous piece.

    ``key`` names the set's output: the map's name for the set, or set_XXXX
    after its identifier, with a suffix for a later layout under the same
    identifier.
    """

    key: str
    identifier: int
    table: pa.Table


@dataclass
class _Item:
    index: int
    size: int
    parameter: Parameter | None  # None: decoded raw

    @property
    def columns(self) -> list[Column]:
        if self.parameter is not None:
            return self.parameter.columns()
        name = f"{RAW_PREFIX}{self.index}"
        if self.size in _UNSIGNED:
            return [Column(str(self.index), name, _UNSIGNED[self.size], None, None, None, None)]
        return [Column(f"{name}.{piece}", name, "bytes", None, None, None, None) for piece, _ in _pieces(self.size)]

    def native(self) -> kvar.ParameterDescriptor:
        if self.parameter is not None:
            return self.parameter.native()
        name = f"{RAW_PREFIX}{self.index}"
        if self.size in _UNSIGNED:
            return kvar.ParameterDescriptor(self.index, name, kvar.PrimitiveTypeDescriptor.get_by_name(
                _UNSIGNED[self.size]))
        struct = kvar.CompositeTypeDescriptor()
        for piece, key in _pieces(self.size):
            struct.add_member(piece, kvar.PrimitiveTypeDescriptor.get_by_name(key))
        return kvar.ParameterDescriptor(self.index, name, struct)


def _pieces(size: int) -> list[tuple[str, str]]:
    """Members of the stand-in struct for a raw value of size bytes: 8-byte
    words, then single bytes, joined again into one binary column."""
    keys = ["u64"] * (size // 8) + ["u8"] * (size % 8)
    return [(f"b{number}", key) for number, key in enumerate(keys)]


class _SetState:
    """One layout of one set identifier, and what was decoded with it."""

    def __init__(self, decoder: Decoder, identifier: int, items: tuple[tuple[int, int], ...], packet: bytes,
                 key: str, created_at: int) -> None:
        self.identifier = identifier
        self.key = key
        self.packet = packet
        #: The packet's items, which repeated announcements share.
        self.layout = packet[IDENTIFIER_HEADER_SIZE:]
        self.created_at = created_at
        self.items = [_Item(index, size, decoder.mapped(index, size)) for index, size in items]
        self.data_size = sum(size for _, size in items)
        tick = decoder.map.tick
        self.timeline = SetTimeline(decoder.window, float(tick.nanoseconds) if tick else None)
        self.rows = 0
        self.first_time: int | None = None
        self.last_time: int | None = None
        self.first_capture: int | None = None
        self.last_capture: int | None = None
        self.anchors: dict[int, int] = {}
        #: Per epoch, the first and last device time seen.
        self.spans: dict[int, list[int]] = {}

    @property
    def unmapped(self) -> list[int]:
        return [item.index for item in self.items if item.parameter is None]

    def summary(self, tick: Duration | None) -> dict[str, Any]:
        span = None
        if self.spans and tick is not None:
            span = float(sum(last - first for first, last in self.spans.values()) * tick.seconds)
        elif self.first_capture is not None and self.last_capture is not None:
            span = (self.last_capture - self.first_capture) / 1e9
        return {
            "identifier": f"0x{self.identifier:04X}",
            "name": self.key,
            "layout": [{"index": item.index, "size": item.size,
                        "parameter": item.parameter.name if item.parameter else None} for item in self.items],
            "rows": self.rows,
            "unmapped": self.unmapped,
            "first_device_time": self.first_time,
            "last_device_time": self.last_time,
            "span_seconds": span,
            "rate_per_second": (self.rows - 1) / span if span else None,
            "losses": self.timeline.loss_report().as_dict(),
        }


class Decoder:
    """Decodes batches of packets from any source into SetTable pieces.

    ``names`` chooses the value columns' names: "parameter" (default) uses the
    parameter names from the map, with struct members as <parameter>_<member>;
    "native" keeps the module's names (the decimal id, <parameter>.<member>).
    ``physical`` applies the map's scale and offset (giving float64 columns).
    ``diagnostics`` receives the module's diagnostic lines; None drops them.
    ``on_warning`` is called with each warning as it is found.
    """

    def __init__(self, parameter_map: ParameterMap, *, names: Names = "parameter", physical: bool = False,
                 window: int = DEFAULT_WINDOW, diagnostics: TextIO | None = None,
                 on_warning: Callable[[str], None] | None = None) -> None:
        self.map = parameter_map
        self.names = names
        self.physical = physical
        self.window = window
        self.on_warning = on_warning
        self.native_map = parameter_map.native()
        self.time_unit = _duration_unit(parameter_map.tick) if parameter_map.tick else ("ns", 1)
        self.processor = kvar.StreamProcessor(self.native_map, silent_errors=True)
        self.stdout = NativeStdout(diagnostics)
        # What the native map holds per id: the map's descriptor or a raw stand-in of a size.
        self.native_entries: dict[int, int | None] = {parameter.id: None for parameter in parameter_map.parameters}
        self.sets: dict[int, _SetState] = {}
        self.retired: list[_SetState] = []
        self.position = 0
        self.reannounced = 0
        self.events = 0
        self.invalid_identifier_packets = 0
        self.warnings: list[str] = []
        self.collisions: list[dict[str, Any]] = []
        self.keys: set[str] = set()

    # Per batch --------------------------------------------------------------

    def decode(self, batch: PacketBatch) -> tuple[list[SetTable], pa.Table | None]:
        """Decodes one batch; returns the sets' new rows and the batch's events (or None)."""
        info = batch.info
        types, lengths, identifiers = info["type"], info["length"], info["identifier"]
        pieces: list[SetTable] = []
        done = flushed = 0
        packets = batch.packets
        announced = np.flatnonzero((types == IDENTIFIER) & (lengths >= HEADER_SIZE))
        for at in self._announcements(packets, announced, identifiers[announced], lengths[announced]):
            identifier = int(identifiers[at])
            known = self.sets.get(identifier)
            if known is not None and len(packets[at]) == len(known.packet) and packets[at].endswith(known.layout):
                continue
            state = self._identifier_packet(packets[at], identifier, self.position + at)
            if state is None:
                continue
            self._process(packets[done:at])
            done = at
            known = self.sets.get(state.identifier)
            if known is not state and known is not None:
                # A collision: the rows so far belong to the old layout.
                pieces += self._flush(batch, flushed, at)
                flushed = at
                self.retired.append(known)
                self.sets[state.identifier] = state
                self._restart(state)
            self._install(state)
        self._process(packets[done:] if done else packets)
        pieces += self._flush(batch, flushed, len(batch))
        self.position += len(batch)
        return pieces, self._events(batch)

    def _announcements(self, packets: list[bytes], announced: np.ndarray, identifiers: np.ndarray,
                       lengths: np.ndarray) -> Iterator[int]:
        """The positions of the identifier packets that may change a set.

        Devices repeat their identifier packets every second or so with only
        the time stamp changed; the repeats of the layouts the sets have when
        the batch starts are found all at once and passed over. Once a layout
        changes within the batch (a collision), every later identifier packet
        is handed out, for the caller to check one by one.
        """
        repeat = np.zeros(len(announced), bool)
        for identifier in np.unique(identifiers).tolist():
            known = self.sets.get(identifier)
            if known is None:
                continue
            mine = np.flatnonzero((identifiers == identifier) & (lengths == len(known.packet)))
            if len(mine):
                joined = b"".join([packets[at] for at in announced[mine].tolist()])
                rows = np.frombuffer(joined, np.uint8).reshape(len(mine), -1)[:, IDENTIFIER_HEADER_SIZE:]
                repeat[mine] = (rows == np.frombuffer(known.layout, np.uint8)).all(axis=1)
        collisions = len(self.collisions)
        for index in np.flatnonzero(~repeat).tolist():
            yield int(announced[index])
            if len(self.collisions) != collisions:
                yield from announced[index + 1:].tolist()
                return

    def _process(self, packets: list[bytes]) -> None:
        if packets:
            with self.stdout:
                self.processor.process_packets(packets)

    def mapped(self, index: int, size: int) -> Parameter | None:
        parameter = self.map.parameter(index)
        return parameter if parameter is not None and parameter.size == size else None

    def _identifier_packet(self, packet: bytes, identifier: int, position: int) -> _SetState | None:
        """Follows the processor's view of the sets. Returns the new set's
        state when the native map must change right before this packet, or
        when the packet brings a new layout for a known identifier."""
        known = self.sets.get(identifier)
        items = identifier_items(packet)
        if items is None or any(size == 0 for _, size in items):
            # The processor refuses it too, or (for a known set) ignores it.
            if known is not None:
                self.invalid_identifier_packets += 1
            return None
        if known is not None and tuple((item.index, item.size) for item in known.items) == items:
            return None
        state = _SetState(self, identifier, items, packet, self._key(identifier, items), position)
        self._report_unmapped(state)
        if known is not None:
            self.collisions.append({
                "identifier": f"0x{identifier:04X}",
                "earlier": [[item.index, item.size] for item in known.items],
                "later": [list(item) for item in items],
                "packet": position,
            })
            self.warn(f"set 0x{identifier:04X}: announced again with another layout "
                      f"({_layout_text(items)} instead of {_layout_text((i.index, i.size) for i in known.items)}); "
                      f"later rows go to {state.key}")
            return state
        self.sets[identifier] = state
        return state if self._needs_install(state) else None

    def _key(self, identifier: int, items: tuple[tuple[int, int], ...]) -> str:
        indices = tuple(index for index, _ in items)
        named = next((named_set.name for named_set in self.map.sets if named_set.parameters == indices), None)
        key = named or f"set_{identifier:04X}"
        number = 2
        candidate = key
        while candidate in self.keys:
            candidate = f"{key}_{number}"
            number += 1
        self.keys.add(candidate)
        return candidate

    def _report_unmapped(self, state: _SetState) -> None:
        for item in state.items:
            if item.parameter is not None:
                continue
            parameter = self.map.parameter(item.index)
            if parameter is not None:
                self.warn(f"set 0x{state.identifier:04X}: parameter {item.index} ({parameter.name}) is announced "
                          f"with {item.size} bytes but its type has {parameter.size}; decoded raw as "
                          f"{RAW_PREFIX}{item.index}")
            elif self.map.parameters:
                self.warn(f"set 0x{state.identifier:04X}: parameter {item.index} ({item.size} bytes) is not in "
                          f"the map; decoded raw as {RAW_PREFIX}{item.index}")

    def _needs_install(self, state: _SetState) -> bool:
        return any(self.native_entries.get(item.index, -1) != (None if item.parameter else item.size)
                   for item in state.items)

    def _install(self, state: _SetState) -> None:
        """Puts the descriptors this set needs into the native map; sets the
        processor built earlier keep the descriptors they were built with."""
        for item in state.items:
            wanted = None if item.parameter else item.size
            if self.native_entries.get(item.index, -1) != wanted:
                self.native_map.add_parameter(item.native())
                self.native_entries[item.index] = wanted

    def _restart(self, replaced: _SetState) -> None:
        """Drops the processor's sets (all flushed) and announces every other
        set again; the replaced one comes with the next packet."""
        with self.stdout:
            self.processor.clear_parameter_sets()
        for state in self.sets.values():
            if state is replaced:
                continue
            self._install(state)
            self._process([state.packet])
            self.reannounced += 1
            state.created_at = replaced.created_at

    def _flush(self, batch: PacketBatch, start: int, stop: int) -> list[SetTable]:
        info = batch.info[start:stop]
        data = np.flatnonzero(info["type"] == DATA)
        identifiers, lengths = info["identifier"][data], info["length"][data]
        captured = info["capture_ns"][data]
        first = self.position + start
        stored = set(self.processor.get_parameter_set_identifiers())
        pieces = []
        for identifier, state in list(self.sets.items()):
            if identifier not in stored:
                if state.created_at < self.position + stop:
                    self.warn(f"set 0x{identifier:04X}: the decoder refused its identifier packet")
                    del self.sets[identifier]
                continue
            with self.stdout:
                table = self.processor.get_parameter_set(identifier).flush_to_arrow_table()
            rows = (identifiers == identifier) & (lengths == HEADER_SIZE + state.data_size)
            if state.created_at > first:
                rows &= data >= state.created_at - first
            capture_ns = captured[rows]
            if len(capture_ns) != table.num_rows:
                self.warn(f"set 0x{identifier:04X}: rows and packets do not line up; capture times left out")
                capture_ns = np.zeros(table.num_rows, np.int64)
            if table.num_rows or state.rows == 0:
                pieces.append(SetTable(state.key, identifier, self._shape(state, table, capture_ns)))
        return pieces

    # Columns ------------------------------------------------------------------

    def _shape(self, state: _SetState, table: pa.Table, capture_ns: np.ndarray) -> pa.Table:
        native_arrays = [_single(column) for column in table.columns]
        timestamps = native_arrays[0].to_numpy()
        sequences = native_arrays[1].to_numpy()
        unwrapped = state.timeline.update(timestamps, sequences, capture_ns)
        epochs = _runs(unwrapped.epoch)
        rows = table.num_rows
        if rows:
            state.rows += rows
            if state.first_time is None:
                state.first_time = int(unwrapped.device_time[0])
            state.last_time = int(unwrapped.device_time[-1])
            for epoch, start, stop in epochs:
                times = unwrapped.device_time[start:stop]
                low, high = int(times.min()), int(times.max())
                span = state.spans.setdefault(epoch, [low, high])
                span[0], span[1] = min(span[0], low), max(span[1], high)
            captured = np.flatnonzero(capture_ns)
            if len(captured):
                state.first_capture = state.first_capture or int(capture_ns[captured[0]])
                state.last_capture = int(capture_ns[captured[-1]])

        fields = [table.schema.field(0), table.schema.field(1)]
        arrays: list[pa.Array] = native_arrays[:2]

        def add(name: str, array: pa.Array, unit: str | None = None) -> None:
            fields.append(pa.field(name, array.type, metadata={"unit": unit} if unit else None))
            arrays.append(array)

        add("__device_time", pa.array(unwrapped.device_time, pa.int64()), self._tick_text())
        add("__sequence", pa.array(unwrapped.sequence, pa.int64()))
        add("__epoch", pa.array(unwrapped.epoch, pa.uint32()))
        tick = self.map.tick
        device_ns = None
        if tick is not None:
            unit, factor = self.time_unit
            values = unwrapped.device_time * factor if isinstance(factor, int) else \
                np.round(unwrapped.device_time * float(factor)).astype(np.int64)
            add("__time", pa.array(values, pa.duration(unit)))
            device_ns = _to_ns(unwrapped.device_time, tick)
        unknown = capture_ns == 0
        add("__capture_time", pa.array(capture_ns, pa.timestamp("ns", "UTC"), mask=unknown if unknown.any() else None))
        if device_ns is not None:
            add("__wall_time", self._wall_time(state, unwrapped.epoch, epochs, device_ns, capture_ns))

        native = dict(zip(table.column_names[2:], native_arrays[2:]))
        for item in state.items:
            columns = item.columns
            if item.parameter is None and item.size not in _UNSIGNED:
                array = _join_bytes([native[column.native_name] for column in columns], item.size)
                fields.append(pa.field(self._name(columns[0]), array.type, metadata={"raw": "true"}))
                arrays.append(array)
                continue
            for column in columns:
                array = native[column.native_name]
                metadata = {key: value for key, value in (("unit", column.unit), ("description", column.description))
                            if value}
                scaled = column.scale is not None or column.offset is not None
                if scaled and self.physical and column.type not in ("bool", "char"):
                    values = array.to_numpy(zero_copy_only=False).astype(np.float64)
                    array = pa.array(values * (1.0 if column.scale is None else column.scale) + (column.offset or 0.0))
                elif scaled:
                    metadata.update({key: repr(value) for key, value in (("scale", column.scale),
                                                                          ("offset", column.offset))
                                     if value is not None})
                if item.parameter is None:
                    metadata["raw"] = "true"
                fields.append(pa.field(self._name(column), array.type, metadata=metadata or None))
                arrays.append(array)
        return pa.Table.from_arrays(arrays, schema=pa.schema(fields))

    def _name(self, column: Column) -> str:
        return column.name if self.names == "parameter" else column.native_name

    def _tick_text(self) -> str:
        return f"tick ({self.map.tick.text})" if self.map.tick else "tick"

    def _wall_time(self, state: _SetState, epoch: np.ndarray, epochs: list[tuple[int, int, int]],
                   device_ns: np.ndarray, capture_ns: np.ndarray) -> pa.Array:
        """Device time anchored to the capture clock: per epoch, at the
        smallest capture-minus-device offset of its first batch, so that
        network delay does not shift it."""
        for value, start, stop in epochs:
            if value not in state.anchors:
                captured = capture_ns[start:stop]
                mine = captured != 0
                if mine.all():
                    state.anchors[value] = int((captured - device_ns[start:stop]).min())
                elif mine.any():
                    state.anchors[value] = int((captured - device_ns[start:stop])[mine].min())
        if len(epochs) == 1:
            anchor = state.anchors.get(epochs[0][0])
            if anchor is None:
                return pa.nulls(len(epoch), pa.timestamp("ns", "UTC"))
            return pa.array(device_ns + anchor, pa.timestamp("ns", "UTC"))
        anchors = np.array([state.anchors.get(value, 0) for value in range(int(epoch.max()) + 1)]
                           if len(epoch) else [0], np.int64)
        known = np.array([value in state.anchors for value in range(len(anchors))])
        return pa.array(device_ns + anchors[epoch], pa.timestamp("ns", "UTC"), mask=~known[epoch])

    def _events(self, batch: PacketBatch) -> pa.Table | None:
        info = batch.info
        positions = np.flatnonzero((info["type"] == EVENT) & (info["length"] >= HEADER_SIZE))
        if not len(positions):
            return None
        decoded = [device.parse_event(batch.packets[at]) for at in positions.tolist()]
        kept = [(event, at) for event, at in zip(decoded, positions.tolist()) if event is not None]
        self.events += len(kept)
        capture_ns = np.array([info["capture_ns"][at] for _, at in kept], np.int64)
        return pa.table({
            "event_id": pa.array([event.event_id for event, _ in kept], pa.uint16()),
            "timestamp": pa.array([event.timestamp for event, _ in kept], pa.uint32()),
            "sequence": pa.array([event.sequence for event, _ in kept], pa.uint16()),
            "payload": pa.array([event.payload for event, _ in kept], pa.binary()),
            "__capture_time": pa.array(capture_ns, pa.timestamp("ns", "UTC"), mask=capture_ns == 0),
        })

    # Results ------------------------------------------------------------------

    def warn(self, message: str) -> None:
        self.warnings.append(message)
        if self.on_warning is not None:
            self.on_warning(message)

    def counters(self) -> dict[str, int]:
        """The module's nine counters (less the identifier packets the
        decoder sent again itself after a collision)."""
        statistics = self.processor.statistics
        counters = {name: getattr(statistics, name) for name in COUNTERS}
        counters["received_identifier_packets"] -= self.reannounced
        return counters

    def all_sets(self) -> list[_SetState]:
        return sorted(self.retired + list(self.sets.values()), key=lambda state: state.key)

    def summary(self) -> dict[str, Any]:
        """Counters, per-set rows, time span, rate and losses, events, collisions, warnings."""
        sets = [state.summary(self.map.tick) for state in self.all_sets()]
        totals = LossReport()
        for state in self.all_sets():
            for key, value in state.timeline.loss_report().as_dict().items():
                setattr(totals, key, getattr(totals, key) + value)
        return {
            "counters": self.counters(),
            "packets": self.position,
            "sets": sets,
            "losses": totals.as_dict(),
            "events": self.events,
            "collisions": self.collisions,
            "invalid_identifier_packets": self.invalid_identifier_packets,
            "tick": self.map.tick.text if self.map.tick else None,
            "warnings": self.warnings,
        }

    def errors(self) -> int:
        """Packets the module could not decode."""
        counters = self.counters()
        return sum(counters[name] for name in ERROR_COUNTERS)

    def close(self) -> None:
        self.stdout.close()


def _layout_text(items: Any) -> str:
    return "[" + ", ".join(f"{index}:{size}" for index, size in items) + "]"


def _duration_unit(tick: Duration) -> tuple[str, int | Fraction]:
    """The coarsest Arrow duration unit in which the tick is a whole number,
    and the tick in that unit."""
    nanoseconds = tick.nanoseconds
    for unit, size in (("s", 10**9), ("ms", 10**6), ("us", 10**3), ("ns", 1)):
        value = nanoseconds / size
        if value.denominator == 1:
            return unit, int(value)
    return "ns", nanoseconds


def _to_ns(device_time: np.ndarray, tick: Duration) -> np.ndarray:
    nanoseconds = tick.nanoseconds
    if nanoseconds.denominator == 1:
        return device_time * int(nanoseconds)
    return np.round(device_time * float(nanoseconds)).astype(np.int64)


def _single(column: pa.ChunkedArray) -> pa.Array:
    """The column as one array; the processor's tables have one chunk per column."""
    return column.chunk(0) if column.num_chunks == 1 else column.combine_chunks()


def _runs(values: np.ndarray) -> list[tuple[int, int, int]]:
    """(value, start, stop) of each run of equal values in a non-decreasing array."""
    if not len(values):
        return []
    if values[0] == values[-1]:
        return [(int(values[0]), 0, len(values))]
    bounds = [0, *(np.flatnonzero(np.diff(values)) + 1).tolist(), len(values)]
    return [(int(values[start]), start, stop) for start, stop in zip(bounds[:-1], bounds[1:])]


def _join_bytes(pieces: list[pa.Array], size: int) -> pa.Array:
    """One fixed-size binary column from the 8-byte and 1-byte pieces of a raw value."""
    rows = len(pieces[0]) if pieces else 0
    matrix = np.concatenate([np.ascontiguousarray(piece.to_numpy(zero_copy_only=False)).view(np.uint8)
                             .reshape(rows, -1) for piece in pieces], axis=1) if rows else np.zeros((0, size), np.uint8)
    return pa.FixedSizeBinaryArray.from_buffers(pa.binary(size), rows, [None, pa.py_buffer(matrix.tobytes())])
