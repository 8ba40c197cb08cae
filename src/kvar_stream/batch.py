"""A batch of packets in one buffer, as packet sources written in Python
hand it to the decoder (the native sources hand theirs over directly)."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np


@dataclass
class PacketBatch:
    """Packets in arrival order: packet i is ``data[offsets[i]:offsets[i] + lengths[i]]``,
    captured at ``capture_ns[i]`` (nanoseconds since the Unix epoch, 0 where
    unknown; None: all unknown) and sent by ``names[sources[i]]`` (None: no
    sender known)."""

    data: bytes | bytearray | memoryview | np.ndarray
    offsets: np.ndarray
    lengths: np.ndarray
    capture_ns: np.ndarray | None = None
    sources: np.ndarray | None = None
    names: Sequence[str] = ()

    def __len__(self) -> int:
        return len(self.offsets)

    @classmethod
    def from_packets(
        cls,
        packets: Sequence[bytes],
        capture_ns: Sequence[int] | np.ndarray | None = None,
        source: str | Sequence[str] | None = None,
    ) -> PacketBatch:
        """A batch of packets that arrived one by one (a test, a small
        source): source names one sender for all, or one per packet."""
        lengths = np.fromiter((len(packet) for packet in packets), np.int64, len(packets))
        offsets = np.zeros(len(packets), np.int64)
        np.cumsum(lengths[:-1], out=offsets[1:])
        times = None if capture_ns is None else np.asarray(capture_ns, np.int64)
        sources: np.ndarray | None = None
        names: tuple[str, ...] = ()
        if isinstance(source, str):
            sources, names = np.zeros(len(packets), np.int32), (source,)
        elif source is not None:
            distinct, index = np.unique(np.asarray(list(source), dtype=object).astype(str), return_inverse=True)
            sources, names = index.astype(np.int32), tuple(distinct.tolist())
        return cls(b"".join(packets), offsets, lengths, times, sources, names)
