"""COBS framing of a packet stream over a byte link (a serial port, a file).

A UDP datagram carries one packet, but a byte link has no boundaries of its
own. Each packet is COBS-encoded (Consistent Overhead Byte Stuffing: the
encoded bytes hold no zero) and followed by one zero byte, so a receiver that
joins mid-stream or loses bytes finds the next packet at the next zero.

Encoding and decoding are native (``kvar_stream._engine``): the deframer
cuts the stream into frames, counts what cannot be decoded and keeps the
unfinished frame between pieces; ``CobsFile`` reads a recorded stream.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Iterator, Sequence
from dataclasses import dataclass

import numpy as np

from . import _engine

DELIMITER = b"\0"
#: An unfinished frame longer than this is taken for noise on the line and
#: dropped; the largest packet (65,545 bytes) encodes to under 66 KiB.
MAX_FRAME = 1 << 20
#: Bytes of a file read at a time, and handed over per read_into call.
CHUNK_SIZE = 1 << 20
BUDGET = 8 << 20


@dataclass
class FramingStats:
    """What the deframer met: frames decoded, frames that are not valid COBS
    (or overlong), empty frames (two delimiters in a row, which senders use
    to resynchronise a receiver), and the bytes fed in."""

    frames: int = 0
    corrupt: int = 0
    empty: int = 0
    bytes: int = 0


def _stats(native: _engine.FramingStats) -> FramingStats:
    return FramingStats(native.frames, native.corrupt, native.empty, native.bytes)


class CobsDeframer:
    """Turns the bytes of a COBS-framed stream, in pieces of any size, into packets."""

    def __init__(self) -> None:
        self._deframer = _engine.CobsDeframer()

    def feed(self, data: bytes | bytearray | memoryview) -> list[bytes]:
        """The packets completed by data, in order; corrupt frames are counted and skipped."""
        # A list per call: each caller gets the packets of its own data.
        kept = _engine.PacketList()
        self._deframer.feed_into(data, kept)
        return [packet for packet, _, _ in kept.take()]

    def feed_into(self, data: bytes | bytearray | memoryview, sink: _engine.PacketSink, capture_ns: int = 0) -> None:
        """Hands the packets completed by data to sink, stamped with capture_ns."""
        self._deframer.feed_into(data, sink, capture_ns)

    @property
    def stats(self) -> FramingStats:
        return _stats(self._deframer.stats)

    @property
    def unfinished(self) -> int:
        """Bytes of a frame whose delimiter has not arrived (yet)."""
        return self._deframer.unfinished


def looks_like_cobs(path: str | os.PathLike[str], sample: int = 1 << 16) -> bool:
    """Whether the start of a file reads as a COBS-framed packet stream: its
    first sample bytes hold whole frames, every one of them valid COBS and
    as long as a packet's header at least."""
    try:
        with open(path, "rb") as file:
            data = file.read(sample)
    except OSError:
        return False
    end = data.rfind(DELIMITER)
    if end < 0:
        return False
    deframer = CobsDeframer()
    packets = deframer.feed(data[: end + 1])
    return bool(packets) and deframer.stats.corrupt == 0 and all(len(packet) >= 10 for packet in packets)


def encode_frames(packets: Iterable[bytes]) -> bytes:
    """The packets as a COBS-framed byte stream: each encoded and ended by a zero byte."""
    return _engine.encode_frames(packets)


class CobsWriter:
    """Writes packets to a file as a COBS-framed stream (what a serial link
    carries); has the write(packets, capture_ns) of the other packet sinks."""

    def __init__(self, path: str | os.PathLike[str], overwrite: bool = True) -> None:
        """Without overwrite, a file at path is not replaced (FileExistsError)."""
        self.file = open(path, "wb" if overwrite else "xb")

    def write(self, packets: Sequence[bytes], capture_ns: Sequence[int] | np.ndarray) -> None:
        self.file.write(encode_frames(packets))

    def close(self) -> None:
        self.file.close()

    def __enter__(self) -> CobsWriter:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


class CobsFile:
    """The packets of a recorded COBS stream: a file, a FIFO or standard
    input ("-"). Packets carry no capture time (0) and no sender."""

    def __init__(self, path: str | os.PathLike[str], chunk_size: int = CHUNK_SIZE) -> None:
        self.path = os.fspath(path)
        self._reader = _engine.CobsFileReader(self.path, chunk_size)

    def read_into(self, sink: _engine.PacketSink, budget: int = BUDGET) -> bool:
        """Hands the packets of about budget bytes to sink (the GIL is
        released meanwhile); False at the end of the stream."""
        return self._reader.read_into(sink, budget)

    def packets(self) -> Iterator[bytes]:
        kept = _engine.PacketList()
        while True:
            more = self.read_into(kept)
            yield from (packet for packet, _, _ in kept.take())
            if not more:
                return

    @property
    def stats(self) -> FramingStats:
        return _stats(self._reader.stats)

    @property
    def unfinished(self) -> int:
        """Bytes after the last delimiter: a frame the stream ended inside."""
        return self._reader.unfinished

    @property
    def position(self) -> int:
        return self._reader.position

    @property
    def size(self) -> int | None:
        return self._reader.size

    def close(self) -> None:
        self._reader.close()

    def __enter__(self) -> CobsFile:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()
