"""Rolling Parquet files for decoding that runs for hours, durable within a
second: per set, files that close after a time or a size, named after the
time of their first row.

    DIR/engine/engine-20240101T120000Z-3f9a1c02-0001.parquet
    DIR/engine/engine-20240101T120100Z-3f9a1c02-0002.parquet
    DIR/events/events-20240101T120000Z-3f9a1c02-0001.parquet

The part after the time is the writing process's own (two listeners into one
directory never share a name). Until a file is complete its rows are kept in
hidden segments beside it, ``.<name>.<n>.arrow``: each ``sync`` writes the
rows since the last one as a complete Arrow IPC file, flushed to disk, so a
crash, a kill or a power cut loses at most the rows of the last interval.
Closing a file writes its segments' rows as one Parquet file (under a hidden
temporary name, then renamed) and only then removes the segments; ``recover``
does the same for what a process that died left behind, so every
``*.parquet`` on disk is complete, and pyarrow, polars and DuckDB, which skip
hidden files, never see a row twice.

Segments and files are written by a thread of their own, so that the
receiving thread never waits for the disk (a synchronous write can take a
good part of a second, while the socket's buffer holds less).
"""

from __future__ import annotations

import os
import re
import secrets
import time
from collections import deque
from collections.abc import Callable
from concurrent.futures import Future, ThreadPoolExecutor
from dataclasses import dataclass, field
from datetime import UTC, datetime
from functools import partial
from pathlib import Path

import pyarrow as pa
import pyarrow.ipc as ipc

from .atomic import partial_path, replace_durably
from .outputs import PENDING_BYTES, ROW_GROUP_ROWS, parquet_writer

ROTATE_SECONDS = 60.0
ROTATE_BYTES = 64 << 20
SYNC_SECONDS = 1.0
SEGMENT = re.compile(r"\.(?P<name>.+\.parquet)\.(?P<number>\d+)\.arrow\Z")


def _segment(path: Path, number: int) -> Path:
    return path.with_name(f".{path.name}.{number}.arrow")


def _one_dictionary(table: pa.Table) -> pa.Table:
    """Tables of several sources carry one dictionary each for __source; an
    IPC file holds one per column."""
    return table.unify_dictionaries() if any(pa.types.is_dictionary(column.type) for column in table.columns) else table


def merge_segments(path: Path, segments: list[Path]) -> None:
    """Writes the rows of the segments, in order, as the Parquet file at path,
    then removes the segments."""
    temporary = partial_path(path)
    writer = None
    try:
        for segment in segments:
            with pa.memory_map(str(segment)) as source:
                table = ipc.open_file(source).read_all()
                if writer is None:
                    writer = parquet_writer(temporary, table.schema)
                writer.write_table(_one_dictionary(table), row_group_size=ROW_GROUP_ROWS)
    finally:
        if writer is not None:
            writer.close()
    replace_durably(temporary, path)
    for segment in segments:
        segment.unlink()


def recover(directory: str | os.PathLike[str]) -> list[Path]:
    """Completes the files that a process which died left as segments in
    DIR/<set>/, and removes half-written temporary files; returns the
    files completed."""
    completed = []
    for folder in sorted(path for path in Path(directory).iterdir() if path.is_dir()):
        pending: dict[str, list[tuple[int, Path]]] = {}
        for entry in folder.iterdir():
            found = SEGMENT.match(entry.name)
            if found:
                pending.setdefault(found["name"], []).append((int(found["number"]), entry))
            elif entry.name.startswith(".") and entry.name.endswith(".part"):
                entry.unlink()
        for name, numbered in sorted(pending.items()):
            segments = [segment for _, segment in sorted(numbered)]
            target = folder / name
            if target.exists():
                # Merged before the process died, but not yet cleaned up.
                for segment in segments:
                    segment.unlink()
                continue
            merge_segments(target, segments)
            completed.append(target)
    return completed


@dataclass
class _File:
    path: Path
    started: float
    segments: list[Path] = field(default_factory=list)
    bytes: int = 0


@dataclass
class _Key:
    number: int = 0
    file: _File | None = None
    pending: list[pa.Table] = field(default_factory=list)


def _write_segment(segment: Path, table: pa.Table) -> None:
    temporary = partial_path(segment)
    with pa.OSFile(str(temporary), "wb") as sink, ipc.new_file(sink, table.schema) as writer:
        writer.write_table(table)
    replace_durably(temporary, segment)


class RollingParquet:
    """Writes the pieces of each key (a set, or the events) into DIR/<key>/,
    durable at every ``sync``, closing a file once it is ``rotate_seconds``
    old or its segments pass ``rotate_bytes``. A failed write is raised by
    the next call."""

    def __init__(
        self,
        directory: str | os.PathLike[str],
        rotate_seconds: float = ROTATE_SECONDS,
        rotate_bytes: int = ROTATE_BYTES,
    ) -> None:
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.rotate_seconds = rotate_seconds
        self.rotate_bytes = rotate_bytes
        self.run = secrets.token_hex(4)
        self.keys: dict[str, _Key] = {}
        self.pending_bytes = 0
        #: Completed files (or being completed), in the order they were closed.
        self.files: list[Path] = []
        self._worker = ThreadPoolExecutor(max_workers=1, thread_name_prefix="kvar-stream-files")
        self._writing: deque[tuple[Future[None], int]] = deque()
        self._writing_bytes = 0

    def write(self, key: str, table: pa.Table) -> None:
        """Takes a piece; written at the next sync (or at once, past
        PENDING_BYTES over all keys, so that memory stays bounded)."""
        if not table.num_rows:
            return
        state = self.keys.setdefault(key, _Key())
        if state.file is None:
            state.number += 1
            stamp = datetime.now(UTC).strftime("%Y%m%dT%H%M%SZ")
            path = self.directory / key / f"{key}-{stamp}-{self.run}-{state.number:04d}.parquet"
            path.parent.mkdir(exist_ok=True)
            state.file = _File(path, time.monotonic())
        state.pending.append(table)
        self.pending_bytes += table.nbytes
        if self.pending_bytes >= PENDING_BYTES:
            self.sync()

    def sync(self) -> None:
        """Hands every pending row to the writing thread as a segment."""
        for state in self.keys.values():
            if state.pending and state.file is not None:
                self._segment(state, state.file)
        self.pending_bytes = 0
        self._reap()

    def _segment(self, state: _Key, file: _File) -> None:
        table = _one_dictionary(pa.concat_tables(state.pending))
        state.pending = []
        segment = _segment(file.path, len(file.segments) + 1)
        file.segments.append(segment)
        file.bytes += table.nbytes
        self._submit(partial(_write_segment, segment, table), size=table.nbytes)

    def _submit(self, work: Callable[[], None], size: int) -> None:
        # Tables queue for the thread up to PENDING_BYTES, so that memory stays bounded.
        while self._writing and self._writing_bytes + size > PENDING_BYTES:
            self._finish_oldest()
        future = self._worker.submit(work)
        self._writing.append((future, size))
        self._writing_bytes += size

    def _finish_oldest(self) -> None:
        future, size = self._writing.popleft()
        self._writing_bytes -= size
        future.result()

    def wait(self) -> None:
        """Waits until every segment and file handed to the writing thread
        is on disk."""
        while self._writing:
            self._finish_oldest()

    def _reap(self) -> None:
        """Raises what a finished write raised."""
        while self._writing and self._writing[0][0].done():
            self._finish_oldest()

    def tick(self) -> None:
        """Closes the files that are old or large enough; call it now and
        then, also while nothing arrives."""
        now = time.monotonic()
        for state in self.keys.values():
            file = state.file
            if file is not None and (now - file.started >= self.rotate_seconds or file.bytes >= self.rotate_bytes):
                self._close(state)
        self._reap()

    def _close(self, state: _Key) -> None:
        file = state.file
        assert file is not None
        if state.pending:
            self._segment(state, file)
        if file.segments:
            self._submit(partial(merge_segments, file.path, list(file.segments)), size=0)
            self.files.append(file.path)
        state.file = None

    def close(self) -> list[Path]:
        """Completes every file; returns all files written."""
        try:
            for state in self.keys.values():
                if state.file is not None:
                    self._close(state)
            self.pending_bytes = 0
            self.wait()
        finally:
            self._worker.shutdown()
        return self.files
