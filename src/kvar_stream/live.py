"""Decoding a live packet source (a UDP socket, a serial link) as it runs:
batches into the decoder, sets and events into rolling Parquet files, the
raw packets optionally into a pcapng recording, and now and then a status
and an up-to-date summary.json.

Stopping is the source's business: it ends its batches when told to stop,
after handing out what it had received. ``LiveDecoder.run`` then writes what
is pending, completes every file and writes the final summary.
"""

from __future__ import annotations

import os
import time
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from pathlib import Path
from typing import Any, TextIO

from .batch import PacketBatch
from .recording import PcapngWriter
from .decoder import Decoder, Names
from .mapfile import ParameterMap
from .outputs import EVENTS, SUMMARY
from .rolling import ROTATE_BYTES, ROTATE_SECONDS, RollingParquet, partial_path, write_json

STATUS_SECONDS = 1.0


@dataclass
class LiveStatus:
    """What a live decode has done so far."""

    seconds: float
    packets: int
    packets_per_second: float
    sets: int
    rows: int
    lost: int
    errors: int
    events: int
    files: int
    source: dict[str, Any]


class LiveDecoder:
    """Decodes batches as they arrive into DIR (see ``RollingParquet``), with
    ``record`` also keeping every packet in a pcapng file (as UDP datagrams to
    ``record_port``, stamped with their arrival times)."""

    def __init__(self, parameter_map: ParameterMap, output: str | os.PathLike[str], *,
                 rotate_seconds: float = ROTATE_SECONDS, rotate_bytes: int = ROTATE_BYTES,
                 record: str | os.PathLike[str] | None = None, record_port: int = 5005,
                 names: Names = "parameter", physical: bool = False, diagnostics: TextIO | None = None,
                 on_warning: Callable[[str], None] | None = None) -> None:
        self.directory = Path(output)
        self.decoder = Decoder(parameter_map, names=names, physical=physical, diagnostics=diagnostics,
                               on_warning=on_warning)
        self.output = RollingParquet(self.directory, rotate_seconds, rotate_bytes)
        self.record = Path(record) if record is not None else None
        self.recorder = PcapngWriter(partial_path(self.record), record_port) if self.record else None
        self.started = time.monotonic()
        self._last_status = (self.started, 0)

    def run(self, batches: Iterable[PacketBatch], source: Callable[[], dict[str, Any]] = dict,
            on_status: Callable[[LiveStatus], None] | None = None,
            status_seconds: float = STATUS_SECONDS) -> dict[str, Any]:
        """Decodes every batch (empty ones only let time pass); every
        status_seconds rotates old files, rewrites summary.json and calls
        on_status. source() describes the source for the summary. Returns the
        final summary."""
        next_status = time.monotonic() + status_seconds
        try:
            for batch in batches:
                if len(batch):
                    self._decode(batch)
                if time.monotonic() >= next_status:
                    self.output.tick()
                    status = self.status(source())
                    write_json(self.directory / SUMMARY, self.summary(status))
                    if on_status is not None:
                        on_status(status)
                    next_status = time.monotonic() + status_seconds
        finally:
            summary = self.close(source())
        return summary

    def _decode(self, batch: PacketBatch) -> None:
        if self.recorder is not None:
            self.recorder.write(batch.packets, batch.info["capture_ns"])
        pieces, events = self.decoder.decode(batch)
        for piece in pieces:
            self.output.write(piece.key, piece.table)
        if events is not None:
            self.output.write(EVENTS, events)

    def status(self, source: dict[str, Any]) -> LiveStatus:
        now = time.monotonic()
        then, packets_then = self._last_status
        packets = self.decoder.position
        self._last_status = (now, packets)
        sets = self.decoder.all_sets()
        return LiveStatus(
            seconds=now - self.started, packets=packets,
            packets_per_second=(packets - packets_then) / (now - then) if now > then else 0.0,
            sets=len(sets), rows=sum(state.rows for state in sets),
            lost=sum(state.timeline.loss_report().lost for state in sets), errors=self.decoder.errors(),
            events=self.decoder.events, files=len(self.output.files), source=source)

    def summary(self, status: LiveStatus) -> dict[str, Any]:
        summary = self.decoder.summary()
        summary["source"] = status.source
        summary["seconds"] = round(status.seconds, 3)
        summary["files"] = [str(path.relative_to(self.directory)) for path in self.output.files]
        return summary

    def close(self, source: dict[str, Any]) -> dict[str, Any]:
        """Completes every file and writes the final summary.json."""
        self.decoder.close()
        self.output.close()
        if self.recorder is not None and self.record is not None:
            self.recorder.close()
            os.replace(partial_path(self.record), self.record)
        summary = self.summary(self.status(source))
        if self.record is not None:
            summary["record"] = str(self.record)
        write_json(self.directory / SUMMARY, summary)
        return summary
