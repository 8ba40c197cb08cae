"""Decoding a live packet source (a UDP socket, a serial link) as it runs:
packets into the engine, sets and events into rolling Parquet files that are
on disk within a second, the raw packets optionally into a pcapng recording,
the rows optionally to the viewers connected to a live feed (live_feed), and
now and then a status and an up-to-date summary.json.

A session owns its directory while it runs (a lock that its process's end
releases, see ownership): a second live run into it, a decode, and recover
leave its files alone. It refuses a directory that holds a decode's
output, and a recording that exists already unless told to replace it.

A source is read through a function ``receive(sink, seconds)`` that hands
what arrives within that time to the sink and returns how much came (0 when
nothing did), or None once the source has ended. After ``stop()`` turns
true the session reads on until nothing is left, then completes every file
and writes the final summary.
"""

from __future__ import annotations

import json
import os
import secrets
import time
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from . import _engine
from .atomic import opened_directory, rename, rename_new, write_json
from .decoder import DeviceDecoder, Names
from .live_feed import LiveFeed
from .mapfile import ParameterMap
from .outputs import SUMMARY, OutputConflict
from .ownership import RunLock, directory_lock
from .recording import PcapngWriter
from .recovery import Recovery, recover_locked
from .rolling import ROTATE_BYTES, ROTATE_SECONDS, SYNC_SECONDS, RollingFormat, RollingParquet
from .rundir import refuse_live
from .summary import LiveReport, Summary

#: How long one read of the source may take: the longest a stop waits.
RECEIVE_SECONDS = 0.05
#: How often the rows of every set go to the live feed's clients.
FEED_SECONDS = 0.1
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
    #: Packets of senders beyond the limit of sources.
    refused: int = 0


class LiveSession:
    """Decodes a live source into DIR (see ``RollingParquet``; Parquet or
    MCAP files, as ``output_format`` says), with
    ``record`` also keeping every packet in a pcapng file (as UDP datagrams
    from their senders to ``record_port``, stamped with their arrival times),
    which must not exist unless ``overwrite``. What live runs that died left
    in DIR is completed first (``recovery``, also handed to on_recovered
    before anything can refuse the session). ``command`` names the run in
    its lock, for the messages of other processes. ``feed`` receives every
    piece of rows too, at least every FEED_SECONDS; the session closes it."""

    def __init__(
        self,
        parameter_map: ParameterMap,
        output: str | os.PathLike[str],
        *,
        rotate_seconds: float = ROTATE_SECONDS,
        rotate_bytes: int = ROTATE_BYTES,
        sync_seconds: float = SYNC_SECONDS,
        output_format: RollingFormat = "parquet",
        record: str | os.PathLike[str] | None = None,
        record_port: int = 5005,
        overwrite: bool = False,
        names: Names = "parameter",
        physical: bool = False,
        merge_sources: bool = False,
        on_warning: Callable[[str], None] | None = None,
        on_recovered: Callable[[Recovery], None] | None = None,
        command: str = "listen",
        feed: LiveFeed | None = None,
    ) -> None:
        self.directory = Path(output)
        self.run_id = secrets.token_hex(4)
        self.record = Path(record).absolute() if record is not None else None
        self.record_part = (
            self.record.with_name(f".{self.record.name}.{self.run_id}.part") if self.record is not None else None
        )
        with opened_directory(self.directory, create=True) as top, directory_lock(top):
            refuse_live(self.directory, top)
            refuse_decoded(self.directory)
            self.recovery = recover_locked(top, self.directory)
            if on_recovered is not None:
                on_recovered(self.recovery)
            if self.record is not None and os.path.lexists(self.record) and not overwrite:
                raise OutputConflict(f"{record}: exists already; give --overwrite to replace it, or another --record")
            info = {
                "pid": os.getpid(),
                "command": command,
                "record": None if self.record is None else str(self.record),
                "record_part": None if self.record_part is None else str(self.record_part),
            }
            self.lock = RunLock(top, self.run_id, info)
        try:
            self.decoder = DeviceDecoder(
                parameter_map, names=names, physical=physical, merge_sources=merge_sources, on_warning=on_warning
            )
            self.recorder = (
                PcapngWriter(self.record_part, record_port, exclusive=True) if self.record_part is not None else None
            )
            self.output = RollingParquet(
                self.directory, rotate_seconds, rotate_bytes, run=self.run_id, output_format=output_format
            )
        except BaseException:
            self.lock.release()
            raise
        self.sync_seconds = sync_seconds
        self.overwrite = overwrite
        self.feed = feed
        self.sink: _engine.PacketSink = self.decoder.engine
        if self.recorder is not None:
            self.sink = _engine.PacketTee(self.recorder.sink, self.decoder.engine)
        self.started = time.monotonic()
        self._last_status = (self.started, 0)

    @property
    def recovered(self) -> list[Path]:
        """The files completed at the start, of runs into DIR that died."""
        return self.recovery.completed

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
        next_feed = now + FEED_SECONDS
        try:
            while True:
                stopping = stop()
                got = receive(self.sink, 0.0 if stopping else RECEIVE_SECONDS)
                now = time.monotonic()
                syncing = now >= next_sync
                feeding = self.feed is not None and now >= next_feed
                for piece in self.decoder.collect(everything=syncing or feeding):
                    self.output.write(piece.key, piece.table)
                    if self.feed is not None:
                        self.feed.publish(piece.key, piece.table)
                if feeding:
                    next_feed = now + FEED_SECONDS
                if syncing:
                    # The recording first: every packet whose rows are on disk is in it.
                    if self.recorder is not None:
                        self.recorder.flush()
                    self.output.sync()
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
            refused=summary.refused_packets,
            source=source,
        )

    def with_files(self, summary: Summary, status: LiveStatus) -> Summary:
        """The summary with the source, the time, the files written and the recording."""
        summary.live = LiveReport(
            status.source,
            round(status.seconds, 3),
            [str(path.relative_to(self.directory)) for path in self.recovered + self.output.files],
        )
        if self.record is not None and self.recorder is not None:
            summary.live.record = str(self.record)
            summary.live.record_skipped = self.recorder.too_long
        return summary

    def close(self, source: dict[str, Any]) -> Summary:
        """Completes every file and the recording, writes the final
        summary.json and gives up the directory. Should that fail, what is
        left is the next recover's."""
        try:
            for piece in self.decoder.finish():
                self.output.write(piece.key, piece.table)
                if self.feed is not None:
                    self.feed.publish(piece.key, piece.table)
            if self.feed is not None:
                self.feed.close()
            self.output.close()
            summary = self.decoder.summary()
            status = self.status(summary, source)
            if self.recorder is not None and self.record is not None and self.record_part is not None:
                self.recorder.close()
                with opened_directory(self.record.parent) as folder:
                    if self.overwrite:
                        rename(folder, self.record_part.name, self.record.name)
                    else:
                        # Another program's file that appeared meanwhile keeps its name.
                        name = rename_new(
                            folder,
                            self.record_part.name,
                            [self.record.name, f"{self.record.stem}.{self.run_id}{self.record.suffix}"],
                        )
                        self.record = self.record.with_name(name)
            summary = self.with_files(summary, status)
            write_json(self.directory / SUMMARY, summary.to_json())
        except BaseException:
            self.lock.release(clean=False)
            raise
        self.lock.release()
        return summary


def refuse_decoded(directory: Path) -> None:
    """Raises OutputConflict when the directory's summary.json is not a live
    run's: a decode's files are no live run's to add to."""
    path = directory / SUMMARY
    try:
        document = json.loads(path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        return
    except (OSError, ValueError) as error:
        raise OutputConflict(f"{path}: cannot be read ({error}); give another directory") from None
    if not isinstance(document, dict) or "seconds" not in document or "capture" in document:
        files = document.get("files") if isinstance(document, dict) else None
        listed = f" ({SUMMARY} lists {len(files)} files)" if isinstance(files, list) else ""
        raise OutputConflict(
            f"{directory}: holds the output of a decode{listed}, not of a live run; give another directory"
        )
