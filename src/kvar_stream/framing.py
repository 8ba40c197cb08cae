"""COBS framing of a packet stream over a byte link (a serial port, a file).

A UDP datagram carries one packet, but a byte link has no boundaries of its
own. Each packet is COBS-encoded (Consistent Overhead Byte Stuffing: the
encoded bytes hold no zero) and followed by one zero byte, so a receiver that
joins mid-stream or loses bytes finds the next packet at the next zero.

The byte stuffing itself is the ``cobs`` package's C implementation; this
module cuts the stream into frames, counts what cannot be decoded and keeps
the unfinished frame between reads.
"""

from __future__ import annotations

import os
from collections.abc import Iterable
from dataclasses import dataclass

import numpy as np
from cobs import cobs

DELIMITER = b"\0"
#: An unfinished frame longer than this is taken for noise on the line and
#: dropped; the largest packet (65,545 bytes) encodes to under 66 KiB.
MAX_FRAME = 1 << 20


@dataclass
class FramingStats:
    """What the deframer met: frames decoded, frames that are not valid COBS
    (or overlong), and empty frames (two delimiters in a row, which senders
    use to resynchronise a receiver)."""

    frames: int = 0
    corrupt: int = 0
    empty: int = 0
    bytes: int = 0


class CobsDeframer:
    """Turns the bytes of a COBS-framed stream, in pieces of any size, into packets."""

    def __init__(self) -> None:
        self.stats = FramingStats()
        self._pending = b""

    def feed(self, data: bytes) -> list[bytes]:
        """The packets completed by data, in order; corrupt frames are counted and skipped."""
        self.stats.bytes += len(data)
        frames = (self._pending + data).split(DELIMITER) if self._pending else data.split(DELIMITER)
        self._pending = frames.pop()
        if len(self._pending) > MAX_FRAME:
            self.stats.corrupt += 1
            self._pending = b""
        packets = []
        for frame in frames:
            if not frame:
                self.stats.empty += 1
                continue
            try:
                packets.append(cobs.decode(frame))
            except cobs.DecodeError:
                self.stats.corrupt += 1
        self.stats.frames += len(packets)
        return packets

    @property
    def unfinished(self) -> int:
        """Bytes of a frame whose delimiter has not arrived (yet)."""
        return len(self._pending)


def encode_frames(packets: Iterable[bytes]) -> bytes:
    """The packets as a COBS-framed byte stream: each encoded and ended by a zero byte."""
    return b"".join(cobs.encode(packet) + DELIMITER for packet in packets)


class CobsWriter:
    """Writes packets to a file as a COBS-framed stream (what a serial link
    carries); has the write(packets, capture_ns) of the other packet sinks."""

    def __init__(self, path: str | os.PathLike[str]) -> None:
        self.file = open(path, "wb")

    def write(self, packets: list[bytes], capture_ns: list[int] | np.ndarray) -> None:
        self.file.write(encode_frames(packets))

    def close(self) -> None:
        self.file.close()

    def __enter__(self) -> CobsWriter:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()
