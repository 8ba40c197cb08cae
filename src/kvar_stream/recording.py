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
import mmap
import os
import struct
from collections.abc import Sequence

import numpy as np

from . import _engine

#: The section header and the interface block that open every recording.
_HEAD = 28 + 32


class PcapngWriter:
    """Writes packets to a pcapng file as UDP datagrams to ``port`` of
    ``addresses[1]``. Packets without a sender (those given to ``write``) come
    from ``addresses[0]`` at ``port``; those a live source hands the sink come
    from their own sender. A packet too long for IPv4 is written over IPv6,
    one too long for that is counted in ``too_long`` and left out."""

    def __init__(
        self,
        path: str | os.PathLike[str],
        port: int = 5005,
        addresses: tuple[str, str] = ("192.0.2.1", "192.0.2.2"),
        exclusive: bool = False,
    ) -> None:
        """exclusive: path must not exist (a link there is not followed);
        otherwise an existing file is replaced."""
        source, destination = (ipaddress.ip_address(address).packed for address in addresses)
        self.path = os.fspath(path)
        self.port = port
        self.sink = _engine.PcapngWriter(self.path, source, destination, port, exclusive)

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


def whole_blocks(descriptor: int) -> int:
    """Bytes of the whole blocks at the start of a recording that a process
    which died left (the last block may be cut short); 0 without a packet
    block after the header. The recorder writes little-endian blocks, each
    with its length before and after it."""
    size = os.fstat(descriptor).st_size
    if size <= _HEAD:
        return 0
    with mmap.mmap(descriptor, size, access=mmap.ACCESS_READ) as data:
        end = _HEAD
        while end + 12 <= size:
            length = struct.unpack_from("<I", data, end + 4)[0]
            if length < 12 or length % 4 or end + length > size:
                break
            if struct.unpack_from("<I", data, end + length - 4)[0] != length:
                break
            end += length
    return end if end > _HEAD else 0
