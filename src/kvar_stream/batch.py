"""A batch of packets as every packet source hands it to the decoder."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from .protocol import HEADER, HEADER_SIZE

#: Per packet: its header fields (zero where the packet is too short to hold
#: them), its length in bytes and its capture time in nanoseconds since the
#: Unix epoch (0 where the source has no clock).
PACKET_INFO = np.dtype([("type", "u1"), ("identifier", "u2"), ("timestamp", "u4"),
                        ("sequence", "u2"), ("length", "u4"), ("capture_ns", "i8")])


@dataclass
class PacketBatch:
    """Packets in arrival order with one PACKET_INFO record each.

    ``position`` tells how far the source has got (bytes of a file, for
    progress); sources without such a notion leave it 0.
    """

    packets: list[bytes]
    info: np.ndarray
    position: int = 0

    def __len__(self) -> int:
        return len(self.packets)

    @classmethod
    def from_packets(cls, packets: Sequence[bytes], capture_ns: Sequence[int] | np.ndarray | None = None,
                     position: int = 0) -> PacketBatch:
        """A batch of packets that arrived one by one (a live socket, a test):
        the header fields are read in Python, which costs about a microsecond
        per packet."""
        packets = list(packets)
        info = np.zeros(len(packets), dtype=PACKET_INFO)
        padded = b"".join(packet[:HEADER_SIZE].ljust(HEADER_SIZE, b"\0") for packet in packets)
        header = np.frombuffer(padded, dtype=HEADER)
        for name in ("type", "identifier", "timestamp", "sequence"):
            info[name] = header[name]
        info["length"] = [len(packet) for packet in packets]
        if capture_ns is not None:
            info["capture_ns"] = capture_ns
        return cls(packets, info, position)

    @classmethod
    def join(cls, batches: Sequence[PacketBatch]) -> PacketBatch:
        """One batch of the packets of batches, in order; its position is the last one's."""
        if len(batches) == 1:
            return batches[0]
        packets: list[bytes] = []
        for batch in batches:
            packets += batch.packets
        return cls(packets, np.concatenate([batch.info for batch in batches]), batches[-1].position)

    def slice(self, start: int, stop: int) -> PacketBatch:
        return PacketBatch(self.packets[start:stop], self.info[start:stop], self.position)
