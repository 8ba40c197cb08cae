"""Link-layer frames and pcap files built in Python, independent of the
reader and the recorder under test."""

import struct

import dpkt

ETHERNET = 1


def ipv4(payload, protocol=17, fragment=False, port=5005, source=bytes(4), total_extra=0, udp_extra=0):
    """An IPv4 header without options and a UDP datagram; total_extra and
    udp_extra make the IP total length and the UDP length disagree with it."""
    datagram = struct.pack(">HHHH", port, port, 8 + len(payload) + udp_extra, 0) + payload
    return (
        struct.pack(
            ">BBHHHBBH4s4s",
            0x45,
            0,
            28 + len(payload) + total_extra,
            0,
            0x2000 if fragment else 0,
            64,
            protocol,
            0,
            source,
            bytes(4),
        )
        + datagram
    )


def ipv6(payload, hop_by_hop=False, fragment=None, source=bytes(16), port=5005):
    """An IPv6 header, optional hop-by-hop and fragment (offset and flags
    word) extension headers, and a UDP datagram."""
    datagram = struct.pack(">HHHH", port, 5005, 8 + len(payload), 0) + payload
    next_header = 17
    if hop_by_hop:
        datagram = bytes([next_header, 0, 1, 4, 0, 0, 0, 0]) + datagram
        next_header = 0
    if fragment is not None:
        datagram = struct.pack(">BBHI", next_header, 0, fragment, 7) + datagram
        next_header = 44
    return struct.pack(">IHBB", 6 << 28, len(datagram), next_header, 64) + source + bytes(16) + datagram


def ethernet(packet, ethertype=0x0800, tags=()):
    header = bytes(12) + b"".join(struct.pack(">HH", tag, 7) for tag in tags)
    return header + struct.pack(">H", ethertype) + packet


def write_pcap(path, linktype, frames, nano=False):
    with open(path, "wb") as file:
        writer = dpkt.pcap.Writer(file, linktype=linktype, nano=nano)
        for number, frame in enumerate(frames):
            writer.writepkt(frame, ts=1_700_000_000 + number / 1000)
