"""Recording packets into pcapng captures: the simulator's output, and what
the live commands keep with --record.

The recorder is native (``kvar_stream._engine.PcapngWriter``): each packet
becomes an Ethernet, IP and UDP frame from its sender to one destination, in
an enhanced packet block with a nanosecond time stamp. ``sink`` is the native
packet sink, for a source to record into directly (with a ``PacketTee``
beside the decoder, for instance).
"""

from __future__ import annotations

import ipaddress
import os
from collections.abc import Sequence

import numpy as np

from . import _engine


class PcapngWriter:
    """Writes packets to a pcapng file as UDP datagrams to ``port`` of
    ``addresses[1]``. Packets without a sender (those given to ``write``) come
    from ``addresses[0]`` at ``port``; those a live source hands the sink come
    from their own sender. A packet too long for IPv4 is written over IPv6,
    one too long for that is counted in ``too_long`` and left out."""

    def __init__(
        self, path: str | os.PathLike[str], port: int = 5005, addresses: tuple[str, str] = ("192.0.2.1", "192.0.2.2")
    ) -> None:
        source, destination = (ipaddress.ip_address(address).packed for address in addresses)
        self.path = os.fspath(path)
        self.port = port
        self.sink = _engine.PcapngWriter(self.path, source, destination, port)

    def write(self, packets: Sequence[bytes], capture_ns: Sequence[int] | np.ndarray) -> None:
        """Records packets with their capture times (ns since the epoch)."""
        self.sink.write(packets, np.ascontiguousarray(capture_ns, np.int64))

    @property
    def packets(self) -> int:
        return self.sink.packets

    @property
    def too_long(self) -> int:
        return self.sink.too_long

    def flush(self) -> None:
        """Gets what was written so far onto the disk."""
        self.sink.flush()

    def close(self) -> None:
        self.sink.close()

    def __enter__(self) -> PcapngWriter:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()
