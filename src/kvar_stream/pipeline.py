"""Decoding a whole capture: reader, decoder and outputs joined, with the
damage in a capture reported but never costing the packets before it."""

from __future__ import annotations

import os
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, TextIO

import pyarrow as pa

from .capture import CaptureError, CaptureReader
from .decoder import Decoder, Names
from .mapfile import ParameterMap
from .outputs import EVENTS, Format, OutputDirectory


@dataclass
class DecodeResult:
    """What a decode produced: the summary (the JSON that decode writes), the
    files written, the tables kept in memory, and the capture error that
    ended reading early, if any."""

    summary: dict[str, Any]
    files: list[Path] = field(default_factory=list)
    tables: dict[str, pa.Table] = field(default_factory=dict)
    capture_error: CaptureError | None = None

    @property
    def complete(self) -> bool:
        """No damage in the capture and no packet the decoder refused."""
        capture = self.summary["capture"]
        return self.capture_error is None and not capture["damaged"] and not any(
            self.summary["counters"][name] for name in ("identifier_decoding_errors", "data_decoding_errors",
                                                        "event_decoding_errors", "other_errors"))


def decode_capture(capture: str | os.PathLike[str], parameter_map: ParameterMap, output: str | os.PathLike[str]
                   | None = None, *, output_format: Format = "parquet", keep_tables: bool = False,
                   port: int | None = None, keep_going: bool = False, names: Names = "parameter",
                   physical: bool = False, diagnostics: TextIO | None = None,
                   on_warning: Callable[[str], None] | None = None,
                   progress: Callable[[int, int], None] | None = None) -> DecodeResult:
    """Decodes a pcap or pcapng file. With output, writes one file per set,
    events and summary.json there; with keep_tables, also returns the tables.
    progress is called with (bytes read, file size) after every batch."""
    reader = CaptureReader(capture, port=port, keep_going=keep_going)
    decoder = Decoder(parameter_map, names=names, physical=physical, diagnostics=diagnostics,
                      on_warning=on_warning)
    outputs = OutputDirectory(output, output_format) if output is not None else None
    kept: dict[str, list[pa.Table]] = {}

    def take(key: str, table: pa.Table) -> None:
        if outputs is not None:
            outputs.write(key, table)
        if keep_tables:
            kept.setdefault(key, []).append(table)

    error = None
    try:
        for batch in reader:
            pieces, events = decoder.decode(batch)
            for piece in pieces:
                take(piece.key, piece.table)
            if events is not None:
                take(EVENTS, events)
            if progress is not None:
                # A pipe's size is unknown: its progress is what has been read.
                progress(batch.position, batch.position if reader.size is None else reader.size)
    except CaptureError as caught:
        error = caught
    finally:
        decoder.close()
    summary = decoder.summary()
    stats = reader.stats
    summary["capture"] = {
        "file": str(capture), "bytes": reader.position if reader.size is None else reader.size,
        "records": stats.records, "udp_packets": stats.udp_packets,
        "skipped": stats.skipped, "filtered": stats.filtered, "damaged": stats.damaged,
        "damaged_bytes": stats.damaged_bytes, "errors": stats.errors + ([str(error)] if error else []),
    }
    result = DecodeResult(summary, capture_error=error)
    if outputs is not None:
        result.files = outputs.close(summary)
    result.tables = {key: pa.concat_tables(tables) for key, tables in kept.items()}
    return result
