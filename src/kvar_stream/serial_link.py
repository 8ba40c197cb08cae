"""Packets from a byte link: a serial port (through pyserial, so also its
URLs such as ``socket://host:port`` or ``rfc2217://``) or a file that holds a
recorded byte stream, framed with COBS (see ``framing``).
"""

from __future__ import annotations

import os
import stat
import time
from collections.abc import Callable, Iterator
from typing import Any, BinaryIO

import numpy as np
import serial

from .batch import PacketBatch
from .framing import CobsDeframer

#: How long bytes gather before their packets go to the decoder, and how
#: long a read waits for the first byte.
BATCH_SECONDS = 0.05
CHUNK = 1 << 16


class SerialSource:
    """COBS-framed packets from a serial port or a file, in batches.

    A file is read to its end (packets carry no arrival time then); a port
    until stop() is true, after which the bytes already received are read
    too. The port's settings other than the baud rate are 8N1 without flow
    control; ``port`` keeps the open pyserial object for other settings.
    """

    def __init__(self, source: str, baudrate: int = 115200) -> None:
        self.source = source
        self.deframer = CobsDeframer()
        self.error: str | None = None
        self.file: BinaryIO | None = None
        self.port: serial.Serial | None = None
        if _is_file(source):
            self.file = open(source, "rb")
        else:
            self.port = serial.serial_for_url(source, baudrate=baudrate, timeout=BATCH_SECONDS)

    def batches(self, stop: Callable[[], bool]) -> Iterator[PacketBatch]:
        """Batches of the packets completed so far (empty ones while the line is quiet)."""
        if self.file is not None:
            while not stop():
                data = self.file.read(CHUNK)
                if not data:
                    return
                yield PacketBatch.from_packets(self.deframer.feed(data))
            return
        while True:
            stopping = stop()
            data = self._read(draining=stopping)
            packets = self.deframer.feed(data)
            yield PacketBatch.from_packets(packets, np.full(len(packets), time.time_ns(), np.int64))
            if stopping and not data or self.port is None:
                return

    def _read(self, draining: bool) -> bytes:
        """What arrives within BATCH_SECONDS, or what is waiting when draining;
        a port that fails (unplugged) ends the stream."""
        assert self.port is not None
        chunks = []
        deadline = time.monotonic() + BATCH_SECONDS
        try:
            while True:
                waiting = self.port.in_waiting
                if draining and not waiting:
                    break
                chunks.append(self.port.read(min(max(waiting, 1), CHUNK)))
                if draining or time.monotonic() >= deadline:
                    break
        except (serial.SerialException, OSError) as error:
            self.error = f"{self.source}: {error}"
            self._close_port()
        return b"".join(chunks)

    def info(self) -> dict[str, Any]:
        stats = self.deframer.stats
        return {"serial": self.source, "bytes": stats.bytes, "frames": stats.frames,
                "corrupt_frames": stats.corrupt, "empty_frames": stats.empty,
                "unfinished_bytes": self.deframer.unfinished, "error": self.error}

    def _close_port(self) -> None:
        if self.port is not None:
            self.port.close()
            self.port = None

    def close(self) -> None:
        self._close_port()
        if self.file is not None:
            self.file.close()

    def __enter__(self) -> SerialSource:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


def _is_file(source: str) -> bool:
    try:
        return stat.S_ISREG(os.stat(source).st_mode)
    except OSError:
        return False
