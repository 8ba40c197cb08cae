"""Reading UDP payloads out of pcap and pcapng captures.

The reading is native (``kvar_stream._engine.CaptureReader``): one loop over
the records of the file, a pipe or standard input ("-"), which hands every
UDP payload with its capture time and sender to a packet sink, without a
Python object per packet. ``read_into`` feeds a native sink (the engine, a
``PacketList``, a recorder); ``packets()`` yields the packets one by one for
tests and tools.
"""

from __future__ import annotations

import os
from collections.abc import Iterator

from . import _engine
from .summary import CaptureStats, from_native

#: Bytes read at a time into the one buffer the reader keeps.
CHUNK_SIZE = 1 << 20
#: Bytes of capture whose packets one read_into call hands over: the work per
#: call is spread over many packets.
BUDGET = 8 << 20


class CaptureError(Exception):
    """A capture that cannot be read (further): names the file and the byte offset."""

    def __init__(self, path: str | os.PathLike[str], offset: int, reason: str) -> None:
        super().__init__(f"{path}: offset {offset}: {reason}")
        self.path = str(path)
        self.offset = offset
        self.reason = reason


class CaptureReader:
    """The UDP payloads of a pcap or pcapng file, a pipe or standard input ("-").

    ``port`` keeps only datagrams from or to that UDP port. Damage raises
    CaptureError after every packet before it has been handed out; with
    ``keep_going`` the reader skips to the next intact record or block and
    counts what it skipped in ``stats``. A missing file or a directory raises
    OSError at once.
    """

    def __init__(
        self,
        path: str | os.PathLike[str],
        port: int | None = None,
        keep_going: bool = False,
        chunk_size: int = CHUNK_SIZE,
    ) -> None:
        self.path = os.fspath(path)
        self.port = port
        self.keep_going = keep_going
        self._reader = _engine.CaptureReader(self.path, port, keep_going, chunk_size)

    @property
    def size(self) -> int | None:
        """Bytes of a regular file; None for a pipe or a terminal."""
        return self._reader.size

    @property
    def position(self) -> int:
        """Bytes of the capture consumed so far."""
        return self._reader.position

    @property
    def stats(self) -> CaptureStats:
        return from_native(CaptureStats, self._reader.stats)

    def read_into(self, sink: _engine.PacketSink, budget: int = BUDGET) -> bool:
        """Hands the packets of about budget bytes of capture to sink (the
        GIL is released meanwhile); False once the capture has ended."""
        try:
            return self._reader.read_into(sink, budget)
        except _engine.CaptureDamage as damage:
            offset, reason = damage.args
            raise CaptureError(self.path, offset, reason) from None

    def packets(self) -> Iterator[tuple[bytes, int, str]]:
        """(payload, capture_ns, sender) of every packet, the sender as
        "10.0.0.2:5005" or "[2001:db8::1]:5005"."""
        kept = _engine.PacketList()
        while True:
            try:
                more = self.read_into(kept)
            except CaptureError:
                yield from kept.take()
                raise
            yield from kept.take()
            if not more:
                return

    def close(self) -> None:
        self._reader.close()

    def __enter__(self) -> CaptureReader:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()
