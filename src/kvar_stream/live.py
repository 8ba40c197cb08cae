"""Decoding a live packet source (a UDP socket, a serial link) as it runs:
packets into the engine, sets and events into rolling Parquet files that are
on disk within a second, the raw packets optionally into a pcapng recording,
and now and then a status and an up-to-date summary.json.

A source is read through a function ``receive(sink, seconds)`` that hands
what arrives within that time to the sink and returns how much came (0 when
nothing did), or None once the source has ended. After ``stop()`` turns
true the session reads on until nothing is left, then completes every file
and writes the final summary.
"""

from __future__ import annotations

import os
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from . import _engine
from .atomic import partial_path, write_json
from .decoder import DeviceDecoder, Names
from .mapfile import ParameterMap
from .outputs import SUMMARY
from .recording import PcapngWriter
from .rolling import ROTATE_BYTES, ROTATE_SECONDS, SYNC_SECONDS, RollingParquet, recover
from .summary import LiveReport, Summary

#: How long one read of the source may take: the longest a stop waits.
RECEIVE_SECONDS = 0.05
STATUS_SECONDS = 1.0

Receive = Callable[[_engine.PacketSink, float], "int | None"]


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


class LiveSession:
    """Decodes a live source into DIR (see ``RollingParquet``), with
    ``record`` also keeping every packet in a pcapng file (as UDP datagrams
    from their senders to ``record_port``, stamped with their arrival times).
    Segments that an earlier session into DIR left behind are completed
    first."""

    def __init__(
        self,
        parameter_map: ParameterMap,
        output: str | os.PathLike[str],
        *,
        rotate_seconds: float = ROTATE_SECONDS,
        rotate_bytes: int = ROTATE_BYTES,
        sync_seconds: float = SYNC_SECONDS,
        record: str | os.PathLike[str] | None = None,
        record_port: int = 5005,
        names: Names = "parameter",
        physical: bool = False,
        merge_sources: bool = False,
        on_warning: Callable[[str], None] | None = None,
    ) -> None:
        self.directory = Path(output)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.recovered = recover(self.directory)
        self.decoder = DeviceDecoder(
            parameter_map, names=names, physical=physical, merge_sources=merge_sources, on_warning=on_warning
        )
        self.output = RollingParquet(self.directory, rotate_seconds, rotate_bytes)
        self.sync_seconds = sync_seconds
        self.record = Path(record) if record is not None else None
        self.recorder = PcapngWriter(partial_path(self.record), record_port) if self.record else None
        self.sink: _engine.PacketSink = self.decoder.engine
        if self.recorder is not None:
            self.sink = _engine.PacketTee(self.recorder.sink, self.decoder.engine)
        self.started = time.monotonic()
        self._last_status = (self.started, 0)

    def run(
        self,
        receive: Receive,
        stop: Callable[[], bool],
        source: Callable[[], dict[str, Any]] = dict,
        on_status: Callable[[LiveStatus], None] | None = None,
        status_seconds: float = STATUS_SECONDS,
    ) -> Summary:
        """Decodes what receive delivers until it ends or stop() is true and
        nothing more is waiting; every sync_seconds puts the rows on disk,
        every status_seconds rotates old files, rewrites summary.json and
        calls on_status. source() describes the source for the summary.
        Returns the final summary."""
        now = time.monotonic()
        next_sync, next_status = now + self.sync_seconds, now + status_seconds
        try:
            while True:
                stopping = stop()
                got = receive(self.sink, 0.0 if stopping else RECEIVE_SECONDS)
                now = time.monotonic()
                syncing = now >= next_sync
                for piece in self.decoder.collect(everything=syncing):
                    self.output.write(piece.key, piece.table)
                if syncing:
                    self.output.sync()
                    if self.recorder is not None:
                        self.recorder.flush()
                    next_sync = now + self.sync_seconds
                if now >= next_status:
                    self.output.tick()
                    summary = self.decoder.summary()
                    status = self.status(summary, source())
                    write_json(self.directory / SUMMARY, self.with_files(summary, status).to_json())
                    if on_status is not None:
                        on_status(status)
                    next_status = now + status_seconds
                if got is None or (stopping and not got):
                    break
        finally:
            summary = self.close(source())
        return summary

    def status(self, summary: Summary, source: dict[str, Any]) -> LiveStatus:
        """The status line's figures, from the decoder's summary."""
        now = time.monotonic()
        then, packets_then = self._last_status
        packets = summary.packets
        self._last_status = (now, packets)
        sets = summary.sets
        return LiveStatus(
            seconds=now - self.started,
            packets=packets,
            packets_per_second=(packets - packets_then) / (now - then) if now > then else 0.0,
            sets=len(sets),
            rows=sum(entry.rows for entry in sets),
            lost=summary.losses.lost,
            errors=summary.errors,
            events=summary.events,
            files=len(self.output.files),
            source=source,
        )

    def with_files(self, summary: Summary, status: LiveStatus) -> Summary:
        """The summary with the source, the time and the files written."""
        summary.live = LiveReport(
            status.source,
            round(status.seconds, 3),
            [str(path.relative_to(self.directory)) for path in self.recovered + self.output.files],
        )
        return summary

    def close(self, source: dict[str, Any]) -> Summary:
        """Completes every file and writes the final summary.json."""
        for piece in self.decoder.finish():
            self.output.write(piece.key, piece.table)
        self.output.close()
        summary = self.decoder.summary()
        summary = self.with_files(summary, self.status(summary, source))
        if self.recorder is not None and self.record is not None and summary.live is not None:
            summary.live.record = str(self.record)
            summary.live.record_skipped = self.recorder.too_long
            self.recorder.close()
            os.replace(partial_path(self.record), self.record)
        write_json(self.directory / SUMMARY, summary.to_json())
        return summary
