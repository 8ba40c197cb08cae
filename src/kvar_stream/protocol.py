"""The wire format as the tool needs it: packet type codes, the 10-byte header
of data and event packets, identifier packets and the set identifier (the
CRC-16/CCITT-FALSE of the parameter indices)."""

from __future__ import annotations

import struct
from collections.abc import Iterable, Sequence

import numpy as np

IDENTIFIER = 1
DATA = 2
EVENT = 11

HEADER_SIZE = 10
IDENTIFIER_HEADER_SIZE = 8
ITEM_SIZE = 6

#: The header fields of every packet of at least 10 bytes, as numpy reads them.
HEADER = np.dtype([("type", "u1"), ("identifier", "<u2"), ("reserved", "u1"),
                   ("timestamp", "<u4"), ("sequence", "<u2")])


def _crc_table() -> list[int]:
    table = []
    for byte in range(256):
        crc = byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
        table.append(crc & 0xFFFF)
    return table


_TABLE = _crc_table()


def crc16(data: bytes, crc: int = 0xFFFF) -> int:
    """CRC-16/CCITT-FALSE: polynomial 0x1021, initial 0xFFFF, MSB first, no final XOR."""
    for byte in data:
        crc = ((crc << 8) & 0xFFFF) ^ _TABLE[(crc >> 8) ^ byte]
    return crc


def set_identifier(indices: Iterable[int]) -> int:
    """The 16-bit identifier a device gives the set of these parameter indices, in order."""
    return crc16(b"".join(struct.pack("<I", index) for index in indices))


def identifier_items(packet: bytes) -> tuple[tuple[int, int], ...] | None:
    """The (index, size) items of a valid identifier packet, in order; None for
    a packet the decoder refuses (wrong type or length, no or repeated items,
    identifier that is not the hash of the indices)."""
    count, rest = divmod(len(packet) - IDENTIFIER_HEADER_SIZE, ITEM_SIZE)
    if count < 1 or rest or packet[0] != IDENTIFIER:
        return None
    items = tuple(struct.iter_unpack("<IH", packet[IDENTIFIER_HEADER_SIZE:]))
    indices = [index for index, _ in items]
    if len(set(indices)) != count:
        return None
    if set_identifier(indices) != int.from_bytes(packet[1:3], "little"):
        return None
    return items


def headers(packets: Sequence[bytes]) -> np.ndarray:
    """The header fields of every packet (zero-padded where a packet is shorter
    than 10 bytes), one record of HEADER per packet, plus its length."""
    padded = b"".join(packet[:HEADER_SIZE].ljust(HEADER_SIZE, b"\0") for packet in packets)
    return np.frombuffer(padded, dtype=HEADER)
