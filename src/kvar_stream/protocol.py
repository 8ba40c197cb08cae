"""The wire format as the package needs it beside the engine: the set
identifier, the CRC-16/CCITT-FALSE of the parameter indices."""

from __future__ import annotations

import binascii
import struct
from collections.abc import Iterable


def set_identifier(indices: Iterable[int]) -> int:
    """The 16-bit identifier a device gives the set of these parameter indices,
    in order: CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF, no final
    XOR, which binascii calls CRC-CCITT with that initial value) over each
    index as four little-endian bytes."""
    return binascii.crc_hqx(b"".join(struct.pack("<I", index) for index in indices), 0xFFFF)
