"""Packets built byte by byte in Python, independent of the C encoder, so that
the decoder is checked against a second reading of the wire format."""

import struct


def crc16(data, crc=0xFFFF):
    """CRC-16/CCITT-FALSE (polynomial 0x1021, MSB first, no final XOR)."""
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) & 0xFFFF if crc & 0x8000 else (crc << 1) & 0xFFFF
    return crc


def set_hash(indices):
    return crc16(b"".join(struct.pack("<I", index) for index in indices))


def identifier_packet(items, identifier=None, definition_identifier=0):
    """items: (index, size) pairs; identifier defaults to the hash of the indices."""
    if identifier is None:
        identifier = set_hash(index for index, _ in items)
    header = struct.pack("<BHBI", 1, identifier, 0, definition_identifier)
    return header + b"".join(struct.pack("<IH", index, size) for index, size in items)


def data_packet(identifier, timestamp, sequence_number, payload=b"", packet_type=2):
    return struct.pack("<BHBIH", packet_type, identifier, 0, timestamp, sequence_number) + payload


def event_packet(event_id, timestamp=0, sequence=0, payload=b""):
    return data_packet(event_id, timestamp, sequence, payload, packet_type=11)
