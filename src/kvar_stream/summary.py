"""What a decode found, per source and in total: the typed summary that
``info``, ``decode``, ``listen``, ``serial`` and fleets report, written to and
read from ``summary.json`` here and nowhere else.

Per source (a device's address and port, or one stream for a byte link):
its packets, the nine counters of the decoder, its events, and per set the
rows, time span, rate, loss report and values outside the map's limits. The
totals add the sources up; in loss reports over several sets, packets are
added up and the device's own events (its resets and clock wraps, which every
set it sends sees) are counted once.
"""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import asdict, dataclass, field, fields
from fractions import Fraction
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from _typeshed import DataclassInstance


def from_native[Record: DataclassInstance](kind: type[Record], native: object) -> Record:
    """The dataclass kind with each field read by its name from the engine's
    record of the same fields (counters, loss report, capture statistics)."""
    return kind(**{item.name: getattr(native, item.name) for item in fields(kind)})


@dataclass
class Counters:
    """Packets by what became of them."""

    identifier_decoding_errors: int = 0
    data_decoding_errors: int = 0
    event_decoding_errors: int = 0
    #: Packets too short for a header.
    other_errors: int = 0
    received_events_packets: int = 0
    received_identifier_packets: int = 0
    #: Data packets of a known set (those of the wrong size included).
    received_data_packets: int = 0
    #: Data packets of a set not announced (yet).
    received_unresolved_data_packets: int = 0
    received_other_packets: int = 0

    @property
    def errors(self) -> int:
        """Packets that could not be decoded."""
        return (
            self.identifier_decoding_errors + self.data_decoding_errors + self.event_decoding_errors + self.other_errors
        )

    def __add__(self, other: Counters) -> Counters:
        return Counters(*(getattr(self, item.name) + getattr(other, item.name) for item in fields(self)))


@dataclass
class LossReport:
    """Counts over one set's data packets, judged from their sequence numbers."""

    #: Data packets the device sent: per run between resets, from its lowest
    #: sequence number (0 after a reset) to its highest.
    expected: int = 0
    #: Data packets decoded (duplicates included).
    received: int = 0
    lost: int = 0
    #: Runs of consecutive lost packets.
    gaps: int = 0
    duplicates: int = 0
    #: Packets that arrived after a packet with a higher sequence number.
    reordered: int = 0
    resets: int = 0
    clock_wraps: int = 0
    sequence_wraps: int = 0

    def __add__(self, other: LossReport) -> LossReport:
        return LossReport(*(getattr(self, item.name) + getattr(other, item.name) for item in fields(self)))


@dataclass
class LayoutItem:
    """One announced value: parameter index, size, and the map's name for it
    (None where it is decoded raw)."""

    index: int
    size: int
    parameter: str | None


@dataclass
class SetSummary:
    """One set (one layout of one identifier), of one source or added up."""

    name: str
    identifier: int
    layout: list[LayoutItem]
    rows: int
    unmapped: list[int]
    first_device_time: int | None
    last_device_time: int | None
    #: Device time covered, over every epoch (from the tick); or the capture
    #: time covered where the map gives no tick.
    span_seconds: float | None
    capture_span_seconds: float | None
    rate_per_second: float | None
    losses: LossReport
    #: Sources that sent the set (1 for one source's own entry).
    sources: int = 1
    #: Per value column with limits in the map: the values outside them.
    out_of_range: dict[str, int] = field(default_factory=dict)

    @classmethod
    def combine(cls, entries: list[SetSummary]) -> SetSummary:
        """The entries of one set from several sources, added up."""
        first = entries[0]
        if len(entries) == 1:
            return first
        spans = [entry.span_seconds for entry in entries if entry.span_seconds is not None]
        captures = [entry.capture_span_seconds for entry in entries if entry.capture_span_seconds is not None]
        rates = [entry.rate_per_second for entry in entries if entry.rate_per_second is not None]
        losses = LossReport()
        out_of_range: dict[str, int] = {}
        for entry in entries:
            losses += entry.losses
            for name, count in entry.out_of_range.items():
                out_of_range[name] = out_of_range.get(name, 0) + count
        return cls(
            first.name,
            first.identifier,
            first.layout,
            sum(entry.rows for entry in entries),
            first.unmapped,
            None,
            None,
            max(spans) if spans else None,
            max(captures) if captures else None,
            sum(rates) if rates else None,
            losses,
            sum(entry.sources for entry in entries),
            out_of_range,
        )


@dataclass
class Collision:
    """A set identifier announced again with another layout."""

    source: str
    identifier: int
    earlier: list[tuple[int, int]]
    later: list[tuple[int, int]]
    #: Position of the identifier packet among the source's packets.
    packet: int


@dataclass
class SourceSummary:
    """Everything one source sent."""

    source: str
    packets: int
    counters: Counters
    events: int
    sets: list[SetSummary]
    collisions: list[Collision]
    #: All collisions, including those beyond the listed ones.
    collision_count: int = 0
    #: Sets let go (a peer announcing ever new layouts) that are no longer listed.
    dropped_sets: int = 0

    @property
    def losses(self) -> LossReport:
        """Over the source's sets: packets added up, and the device's resets
        and clock wraps counted once (as often as the set that saw most)."""
        total = LossReport()
        for entry in self.sets:
            total += entry.losses
        total.resets = max((entry.losses.resets for entry in self.sets), default=0)
        total.clock_wraps = max((entry.losses.clock_wraps for entry in self.sets), default=0)
        return total


@dataclass
class CaptureStats:
    """What a capture reader met on its way through a capture."""

    records: int = 0
    udp_packets: int = 0
    #: Records that hold no UDP datagram (other protocols, other link types,
    #: IP fragments, which are not reassembled, datagrams cut short).
    skipped: int = 0
    #: UDP datagrams on other ports than the one asked for.
    filtered: int = 0
    #: Damaged places passed over with keep_going, and the bytes skipped there.
    damaged: int = 0
    damaged_bytes: int = 0
    #: "offset N: reason" for the first damaged places, and how many more there were.
    errors: list[str] = field(default_factory=list)
    errors_omitted: int = 0


@dataclass
class CaptureReport(CaptureStats):
    """What the capture reader met, and which capture it read."""

    file: str = ""
    #: The file's size; for a pipe, the bytes read.
    bytes: int | None = None


@dataclass
class LiveReport:
    """What a live decode adds: its source, how long it ran, its files."""

    source: dict[str, Any]
    seconds: float
    files: list[str]
    record: str | None = None
    #: Packets the recording could not hold (longer than a UDP datagram).
    record_skipped: int = 0


@dataclass
class Summary:
    """A decode's summary: per source, and added up."""

    sources: list[SourceSummary]
    tick: str | None = None
    warnings: list[str] = field(default_factory=list)
    #: Packets dropped because more sources sent than the decoder keeps.
    refused_packets: int = 0
    capture: CaptureReport | None = None
    live: LiveReport | None = None
    #: Reading was stopped (Ctrl-C) before the input ended: the rest is missing.
    interrupted: bool = False

    @property
    def packets(self) -> int:
        return sum(source.packets for source in self.sources) + self.refused_packets

    @property
    def counters(self) -> Counters:
        total = Counters()
        for source in self.sources:
            total += source.counters
        return total

    @property
    def losses(self) -> LossReport:
        """Of every source (see SourceSummary.losses), added up."""
        total = LossReport()
        for source in self.sources:
            total += source.losses
        return total

    @property
    def events(self) -> int:
        return sum(source.events for source in self.sources)

    @property
    def sets(self) -> list[SetSummary]:
        """Per set (output name), added up over the sources, sorted by name."""
        by_name: dict[str, list[SetSummary]] = {}
        for source in self.sources:
            for entry in source.sets:
                by_name.setdefault(entry.name, []).append(entry)
        return [SetSummary.combine(by_name[name]) for name in sorted(by_name)]

    @property
    def collisions(self) -> list[Collision]:
        return [collision for source in self.sources for collision in source.collisions]

    @property
    def errors(self) -> int:
        return self.counters.errors

    @property
    def complete(self) -> bool:
        """Nothing damaged in the capture, no packet the decoder refused or
        could not decode, and read to its end."""
        capture = self.capture
        return (
            self.errors == 0
            and not self.refused_packets
            and not self.interrupted
            and (capture is None or (not capture.damaged and not capture.errors))
        )

    # JSON -------------------------------------------------------------------

    def to_json(self) -> dict[str, Any]:
        """The document summary.json holds: the totals first, then per source."""
        document: dict[str, Any] = {
            "packets": self.packets,
            "counters": asdict(self.counters),
            "losses": asdict(self.losses),
            "events": self.events,
            "sets": [_set_json(entry) for entry in self.sets],
            "collisions": [_collision_json(collision) for collision in self.collisions],
            "tick": self.tick,
            "warnings": self.warnings,
            "refused_packets": self.refused_packets,
            "interrupted": self.interrupted,
            "sources": [_source_json(source) for source in self.sources],
        }
        if self.capture is not None:
            document["capture"] = asdict(self.capture)
        if self.live is not None:
            document.update(source=self.live.source, seconds=self.live.seconds, files=self.live.files)
            if self.live.record is not None:
                document.update(record=self.live.record, record_skipped=self.live.record_skipped)
        return document

    @classmethod
    def from_json(cls, document: dict[str, Any]) -> Summary:
        capture = document.get("capture")
        live = None
        if "files" in document:
            live = LiveReport(
                document.get("source", {}),
                document.get("seconds", 0.0),
                document["files"],
                document.get("record"),
                document.get("record_skipped", 0),
            )
        return cls(
            [_source_from_json(source) for source in document["sources"]],
            document.get("tick"),
            list(document.get("warnings", [])),
            document.get("refused_packets", 0),
            CaptureReport(**capture) if capture is not None else None,
            live,
            document.get("interrupted", False),
        )


def _hex(identifier: int) -> str:
    return f"0x{identifier:04X}"


def _set_json(entry: SetSummary) -> dict[str, Any]:
    document = asdict(entry)
    document["identifier"] = _hex(entry.identifier)
    return document


def _collision_json(collision: Collision) -> dict[str, Any]:
    return {
        "source": collision.source,
        "identifier": _hex(collision.identifier),
        "earlier": [list(item) for item in collision.earlier],
        "later": [list(item) for item in collision.later],
        "packet": collision.packet,
    }


def _source_json(source: SourceSummary) -> dict[str, Any]:
    return {
        "source": source.source,
        "packets": source.packets,
        "counters": asdict(source.counters),
        "losses": asdict(source.losses),
        "events": source.events,
        "sets": [_set_json(entry) for entry in source.sets],
        "collisions": [_collision_json(collision) for collision in source.collisions],
        "collision_count": source.collision_count,
        "dropped_sets": source.dropped_sets,
    }


def _set_from_json(document: dict[str, Any]) -> SetSummary:
    values = dict(document)
    values["identifier"] = int(values["identifier"], 16)
    values["layout"] = [LayoutItem(**item) for item in values["layout"]]
    values["losses"] = LossReport(**values["losses"])
    return SetSummary(**values)


def _source_from_json(document: dict[str, Any]) -> SourceSummary:
    return _source(document, Counters(**document["counters"]), _set_from_json, lambda text: int(text, 16))


def from_engine(report: dict[str, Any], tick_seconds: Fraction | None, tick: str | None) -> Summary:
    """The summary from the engine's report (plain values and records, per source)."""
    sources = [
        _source(
            source,
            from_native(Counters, source["counters"]),
            lambda entry: _set_from_engine(entry, tick_seconds),
            int,
        )
        for source in report["sources"]
    ]
    return Summary(sources, tick, list(report["warnings"]), report["refused_packets"])


def _source(
    document: dict[str, Any],
    counters: Counters,
    set_of: Callable[[dict[str, Any]], SetSummary],
    identifier_of: Callable[[Any], int],
) -> SourceSummary:
    """One source from the engine's report or from summary.json, which hold
    the same fields: only counters, sets and identifiers are written otherwise."""
    name = document["source"]
    return SourceSummary(
        name,
        document["packets"],
        counters,
        document["events"],
        sorted((set_of(entry) for entry in document["sets"]), key=lambda entry: entry.name),
        [
            Collision(
                name,
                identifier_of(entry["identifier"]),
                [(index, size) for index, size in entry["earlier"]],
                [(index, size) for index, size in entry["later"]],
                entry["packet"],
            )
            for entry in document["collisions"]
        ],
        document.get("collision_count", 0),
        document.get("dropped_sets", 0),
    )


def _set_from_engine(entry: dict[str, Any], tick_seconds: Fraction | None) -> SetSummary:
    first, last = entry["first_capture_ns"], entry["last_capture_ns"]
    capture_span = (last - first) / 1e9 if first is not None and last is not None else None
    span = None
    if entry["first_device_time"] is not None and tick_seconds is not None:
        span = float(entry["device_ticks"] * tick_seconds)
    elif capture_span is not None:
        span = capture_span
    rows = entry["rows"]
    return SetSummary(
        entry["name"],
        entry["identifier"],
        [LayoutItem(**item) for item in entry["layout"]],
        rows,
        list(entry["unmapped"]),
        entry["first_device_time"],
        entry["last_device_time"],
        span,
        capture_span,
        (rows - 1) / span if span else None,
        from_native(LossReport, entry["losses"]),
        out_of_range=dict(entry["out_of_range"]),
    )
