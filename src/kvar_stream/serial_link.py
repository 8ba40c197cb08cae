"""Packets from a byte link: a serial port (through pyserial, so also its
URLs such as ``socket://host:port`` or ``rfc2217://``) or a file that holds a
recorded byte stream, framed with COBS (see ``framing``).
"""

from __future__ import annotations

import os
import stat
import time
from typing import Any

import serial

from . import _engine
from .framing import CobsDeframer, CobsFile

#: Bytes asked of the port at a time.
CHUNK = 1 << 16


class SerialSource:
    """COBS-framed packets from a serial port or a file.

    A file is read to its end (packets carry no arrival time then); a port
    until the session stops, or until it fails (unplugged). The port's
    settings other than the baud rate are 8N1 without flow control; ``port``
    keeps the open pyserial object for other settings.
    """

    def __init__(self, source: str, baudrate: int = 115200) -> None:
        self.source = source
        self.error: str | None = None
        self.file: CobsFile | None = None
        self.port: serial.Serial | None = None
        self.deframer = CobsDeframer()
        if _is_file(source):
            self.file = CobsFile(source)
        else:
            self.port = serial.serial_for_url(source, baudrate=baudrate, timeout=0)

    def receive(self, sink: _engine.PacketSink, seconds: float) -> int | None:
        """Hands the packets completed within seconds to sink (with seconds 0,
        only what is waiting); returns the bytes read, or None once the file
        has ended or the port has failed."""
        if self.file is not None:
            before = self.file.position
            more = self.file.read_into(sink)
            return self.file.position - before if more else None
        if self.port is None:
            return None
        deadline = time.monotonic() + seconds
        received = 0
        try:
            while True:
                waiting = self.port.in_waiting
                if waiting:
                    data = self.port.read(min(waiting, CHUNK))
                    self.deframer.feed_into(data, sink, time.time_ns())
                    received += len(data)
                remaining = deadline - time.monotonic()
                if remaining <= 0 or (waiting == 0 and seconds == 0):
                    return received
                if not waiting:
                    time.sleep(min(remaining, 0.005))
        except (serial.SerialException, OSError) as error:
            self.error = f"{self.source}: {error}"
            self._close_port()
            return received or None

    def info(self) -> dict[str, Any]:
        framing = self.file if self.file is not None else self.deframer
        stats = framing.stats
        return {
            "serial": self.source,
            "bytes": stats.bytes,
            "frames": stats.frames,
            "corrupt_frames": stats.corrupt,
            "empty_frames": stats.empty,
            "unfinished_bytes": framing.unfinished,
            "error": self.error,
        }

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
    if source == "-":
        return True
    try:
        return stat.S_ISREG(os.stat(source).st_mode) or stat.S_ISFIFO(os.stat(source).st_mode)
    except OSError:
        return False
