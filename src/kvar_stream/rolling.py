"""Rolling Parquet files for decoding that runs for hours: per set, a file
that is closed and a new one begun once it is old enough or large enough.

A file is written under a hidden temporary name (``.<name>.part``, which
pyarrow, polars and DuckDB skip when they read the directory as a dataset)
and renamed when it is complete, so every ``*.parquet`` file on disk can be
read at any time and a crash leaves no half-written file under a final name.

    DIR/engine/engine-20240101T120000Z-0001.parquet
    DIR/engine/engine-20240101T120100Z-0002.parquet
    DIR/events/events-20240101T120000Z-0001.parquet
"""

from __future__ import annotations

import json
import os
import time
from dataclasses import dataclass, field
from datetime import datetime, timezone
from pathlib import Path
from typing import Any

import pyarrow as pa
import pyarrow.parquet as pq

from .outputs import ROW_GROUP_ROWS, parquet_writer

ROTATE_SECONDS = 60.0
ROTATE_BYTES = 64 << 20


def partial_path(path: Path) -> Path:
    """Where a file is written until it is complete."""
    return path.with_name(f".{path.name}.part")


def write_json(path: Path, document: dict[str, Any]) -> None:
    """Replaces path with the document in one step, so that readers never see half of it."""
    temporary = partial_path(path)
    temporary.write_text(json.dumps(document, indent=2) + "\n", encoding="utf-8")
    os.replace(temporary, path)


@dataclass
class _File:
    path: Path
    writer: pq.ParquetWriter
    rows: int = 0


@dataclass
class _Key:
    schema: pa.Schema
    #: When the rows of the current file began to arrive.
    since: float | None = None
    number: int = 0
    file: _File | None = None
    pending: list[pa.Table] = field(default_factory=list)
    rows: int = 0


class RollingParquet:
    """Writes the pieces of each key (a set, or the events) into DIR/<key>/,
    starting a new file every ``rotate_seconds`` and whenever a file passes
    ``rotate_bytes``. Row groups of ``row_group_rows`` rows bound the memory."""

    def __init__(self, directory: str | os.PathLike[str], rotate_seconds: float = ROTATE_SECONDS,
                 rotate_bytes: int = ROTATE_BYTES, row_group_rows: int = ROW_GROUP_ROWS) -> None:
        self.directory = Path(directory)
        self.directory.mkdir(parents=True, exist_ok=True)
        self.rotate_seconds = rotate_seconds
        self.rotate_bytes = rotate_bytes
        self.row_group_rows = row_group_rows
        self.keys: dict[str, _Key] = {}
        #: Completed files, in the order they were closed.
        self.files: list[Path] = []

    def write(self, key: str, table: pa.Table) -> None:
        if not table.num_rows:
            return
        state = self.keys.get(key)
        if state is None:
            state = self.keys[key] = _Key(table.schema)
        if state.since is None:
            state.since = time.monotonic()
        state.pending.append(table.replace_schema_metadata(state.schema.metadata))
        state.rows += table.num_rows
        if state.rows >= self.row_group_rows:
            self._write(key, state)

    def tick(self) -> None:
        """Closes the files that are old enough; call it now and then, also
        while nothing arrives."""
        now = time.monotonic()
        for key, state in self.keys.items():
            if state.since is not None and now - state.since >= self.rotate_seconds:
                self._write(key, state)
                if state.file is not None:
                    self._close(state)

    def _write(self, key: str, state: _Key) -> None:
        if not state.rows:
            return
        if state.file is None:
            state.number += 1
            stamp = datetime.now(timezone.utc).strftime("%Y%m%dT%H%M%SZ")
            path = self.directory / key / f"{key}-{stamp}-{state.number:04d}.parquet"
            path.parent.mkdir(exist_ok=True)
            state.file = _File(path, parquet_writer(partial_path(path), state.schema))
        state.file.writer.write_table(pa.concat_tables(state.pending))
        state.file.rows += state.rows
        state.pending, state.rows = [], 0
        if partial_path(state.file.path).stat().st_size >= self.rotate_bytes:
            self._close(state)

    def _close(self, state: _Key) -> None:
        assert state.file is not None
        state.file.writer.close()
        os.replace(partial_path(state.file.path), state.file.path)
        self.files.append(state.file.path)
        state.file = state.since = None

    def close(self) -> list[Path]:
        """Writes what is pending, completes every open file; returns all files written."""
        for key, state in self.keys.items():
            self._write(key, state)
            if state.file is not None:
                self._close(state)
        return self.files
