"""Reading UDP payloads out of pcap and pcapng files, and writing pcapng.

A capture is read in chunks of a megabyte, and the packets of a few chunks
make one ``PacketBatch``, so memory does not grow with the file. Walking the
records one at a time in Python would cost several hundred nanoseconds per
packet, so the common case is done with numpy over the whole chunk: every
position that could start a record is tested at once, the chain of records is
followed from the first one through those candidates, and the link, IP and
UDP headers of all records are read with vectorised gathers. Records that
this path does not understand (IPv6 extension headers, stacked VLAN tags, big
records split across chunks, damaged data) are handled one at a time, with
dpkt dissecting the uncommon packets.
"""

from __future__ import annotations

import os
import struct
from collections.abc import Iterator
from dataclasses import dataclass, field
from pathlib import Path
from io import BufferedReader
from typing import Any

import numpy as np

from .batch import PacketBatch

PACKET_INFO = np.dtype([("type", "u1"), ("identifier", "u2"), ("timestamp", "u4"),
                        ("sequence", "u2"), ("length", "u4"), ("capture_ns", "i8")])
from .protocol import HEADER, HEADER_SIZE

#: Bytes read and taken apart at a time: small enough that a chunk and the
#: arrays made from it stay in the CPU's cache.
CHUNK_SIZE = 1 << 20
#: Bytes of capture whose packets make one batch: the decoder's work per
#: batch is spread over many packets.
BATCH_SIZE = 8 << 20
#: Larger records or blocks are taken for damage, as libpcap does.
MAX_RECORD = 64 << 20

PCAP_MAGIC_US = 0xA1B2C3D4
PCAP_MAGIC_NS = 0xA1B23C4D
PCAPNG_SHB = 0x0A0D0D0A
PCAPNG_BYTE_ORDER = 0x1A2B3C4D
PCAPNG_IDB, PCAPNG_SPB, PCAPNG_EPB, PCAPNG_OPB = 1, 3, 6, 2

LINKTYPE_NULL, LINKTYPE_ETHERNET, LINKTYPE_RAW = 0, 1, 101
LINKTYPE_LOOP, LINKTYPE_LINUX_SLL, LINKTYPE_LINUX_SLL2 = 108, 113, 276
LINKTYPE_IPV4, LINKTYPE_IPV6 = 228, 229
# Raw IP has two other numbers from the days before LINKTYPE_RAW.
RAW_IP = {LINKTYPE_RAW, 12, 14, LINKTYPE_IPV4, LINKTYPE_IPV6}
SUPPORTED_LINKTYPES = RAW_IP | {LINKTYPE_NULL, LINKTYPE_ETHERNET, LINKTYPE_LOOP,
                                LINKTYPE_LINUX_SLL, LINKTYPE_LINUX_SLL2}

ETHERTYPE_IPV4, ETHERTYPE_IPV6, ETHERTYPE_VLAN, ETHERTYPE_QINQ = 0x0800, 0x86DD, 0x8100, 0x88A8
UDP = 17


class CaptureError(Exception):
    """A capture that cannot be read (further): names the file and the byte offset."""

    def __init__(self, path: str | os.PathLike[str], offset: int, reason: str) -> None:
        super().__init__(f"{path}: offset {offset}: {reason}")
        self.path = str(path)
        self.offset = offset
        self.reason = reason


@dataclass
class CaptureStats:
    """What a reader met on its way through a capture."""

    records: int = 0
    udp_packets: int = 0
    #: Records that hold no UDP datagram (other protocols, other link types,
    #: IP fragments, which are not reassembled).
    skipped: int = 0
    #: UDP datagrams on other ports than the one asked for.
    filtered: int = 0
    #: Damaged places passed over with keep_going, and the bytes skipped there.
    damaged: int = 0
    damaged_bytes: int = 0
    errors: list[str] = field(default_factory=list)


@dataclass
class _Interface:
    linktype: int
    # Capture time in ns = (raw * ns_numerator) >> ns_shift, or raw * 10**9 / 10**units
    units_per_second: int
    offset_ns: int


class _Records:
    """The packet records of one chunk in file order, as arrays: where each
    packet's data starts, how many bytes were captured, its link type and
    capture time."""

    def __init__(self) -> None:
        self.start: list[np.ndarray] = []
        self.length: list[np.ndarray] = []
        self.linktype: list[np.ndarray] = []
        self.capture_ns: list[np.ndarray] = []

    def __len__(self) -> int:
        return sum(len(part) for part in self.start)

    def add(self, start: np.ndarray, length: np.ndarray, linktype: np.ndarray | int, capture_ns: np.ndarray) -> None:
        self.start.append(start.astype(np.int64, copy=False))
        self.length.append(length.astype(np.int64, copy=False))
        self.linktype.append(np.full(len(start), linktype, np.int64) if isinstance(linktype, int)
                             else linktype.astype(np.int64, copy=False))
        self.capture_ns.append(capture_ns.astype(np.int64, copy=False))

    def arrays(self) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
        return tuple(parts[0] if len(parts) == 1 else np.concatenate(parts) if parts  # type: ignore[return-value]
                     else np.zeros(0, np.int64) for parts in (self.start, self.length, self.linktype, self.capture_ns))


class CaptureReader:
    """Iterates over a pcap or pcapng file as batches of UDP payloads.

    ``port`` keeps only datagrams from or to that UDP port. Damage stops the
    iteration with CaptureError after every packet before it has been handed
    out; with ``keep_going`` the reader skips to the next intact record and
    counts what it skipped in ``stats``.
    """

    def __init__(self, path: str | os.PathLike[str], port: int | None = None, keep_going: bool = False,
                 chunk_size: int = CHUNK_SIZE, batch_size: int = BATCH_SIZE) -> None:
        self.path = Path(path)
        self.port = port
        self.keep_going = keep_going
        self.chunk_size = chunk_size
        self.batch_size = batch_size
        self.stats = CaptureStats()
        self.size = self.path.stat().st_size

    def __iter__(self) -> Iterator[PacketBatch]:
        with open(self.path, "rb") as file:
            head = file.read(24)
            if len(head) >= 4 and int.from_bytes(head[:4], "little") == PCAPNG_SHB:
                yield from _PcapngWalker(self, file).batches()
            elif len(head) >= 4 and int.from_bytes(head[:4], "little") in (PCAP_MAGIC_US, PCAP_MAGIC_NS) \
                    or len(head) >= 4 and int.from_bytes(head[:4], "big") in (PCAP_MAGIC_US, PCAP_MAGIC_NS):
                yield from _PcapWalker(self, file, head).batches()
            else:
                raise CaptureError(self.path, 0, "not a pcap or pcapng file")

    # Shared by both walkers -------------------------------------------------

    def damage(self, offset: int, reason: str) -> None:
        """Records damage at offset; raises unless keep_going."""
        if not self.keep_going:
            raise CaptureError(self.path, offset, reason)
        self.stats.damaged += 1
        self.stats.errors.append(f"offset {offset}: {reason}")

    def batch(self, chunk: memoryview, records: _Records, position: int) -> PacketBatch:
        """The UDP payloads of a chunk's records, in record order. chunk is
        a view of a buffer with WINDOW bytes of room after it."""
        start, length, linktype, capture_ns = records.arrays()
        self.stats.records += len(start)
        data = np.frombuffer(chunk.obj, np.uint8, count=len(chunk) + WINDOW)
        payload_start, payload_length, verdict = _dissect(data, start, length, linktype, self.port)
        slowly: dict[int, bytes] = {}
        for index in np.flatnonzero(verdict == _SLOW).tolist():
            first = int(start[index])
            verdict[index], payload = _dissect_slowly(bytes(chunk[first:first + int(length[index])]),
                                                      int(linktype[index]), self.port)
            if payload is not None:
                slowly[index] = payload
        keep = np.flatnonzero(verdict == _UDP)
        if len(keep) < len(verdict):
            self.stats.skipped += int(np.count_nonzero(verdict == _SKIP))
            self.stats.filtered += int(np.count_nonzero(verdict == _FILTERED))
            payload_start, payload_length, capture_ns = payload_start[keep], payload_length[keep], capture_ns[keep]
        self.stats.udp_packets += len(keep)
        packets = _payloads(data, payload_start, payload_length)
        info = _packet_info(data, payload_start, payload_length, capture_ns)
        if slowly:
            where = np.searchsorted(keep, list(slowly))
            for at, payload in zip(where.tolist(), slowly.values()):
                packets[at] = payload
            info[where] = PacketBatch.from_packets(list(slowly.values()), capture_ns[where]).info
        return PacketBatch(packets, info, position)


#: A pcap record header, in either byte order.
_PCAP_HEAD = {order: np.dtype([("seconds", order + "u4"), ("fraction", order + "u4"), ("captured", order + "u4"),
                               ("original", order + "u4")]) for order in "<>"}
#: The start of an enhanced packet block, in either byte order (the time
#: stamp's two words read as one).
_EPB_HEAD = {order: np.dtype([("type", order + "u4"), ("length", order + "u4"), ("interface", order + "u4"),
                              ("time", order + "u8"), ("captured", order + "u4")]) for order in "<>"}

# The verdicts on a record.
_UDP, _SKIP, _FILTERED, _SLOW = 0, 1, 2, 3


#: Bytes of each record looked at by the vectorised path: the largest link
#: header (20) and IPv4 header (60) and the UDP header.
WINDOW = 88

#: Link types whose header has a fixed size: where the IP header starts and
#: where the link header names it (a big-endian 0x0800 for IPv4), if it does.
_FIXED_LINKS: dict[int, tuple[int, int | None]] = {
    LINKTYPE_ETHERNET: (14, 12), LINKTYPE_LINUX_SLL: (16, 14), LINKTYPE_LINUX_SLL2: (20, 0),
    **{code: (0, None) for code in RAW_IP}}


def _dissect(data: np.ndarray, start: np.ndarray, length: np.ndarray, linktype: np.ndarray,
             port: int | None) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Payload start, payload length and a verdict per record (see
    _dissect_general). Nearly every record of a telemetry capture is a UDP
    datagram in an IPv4 header without options, over one link type: those
    are recognised with a few gathers, and only the others take the general
    path."""
    fixed = _FIXED_LINKS.get(int(linktype[0])) if len(linktype) else None
    if fixed is None or not (linktype == linktype[0]).all():
        return _dissect_general(data, start, length, linktype, port)
    ip_offset, ethertype_offset = fixed
    ip = start + ip_offset
    # Little-endian reads of big-endian fields: the constants are swapped to match.
    head = _gather(data, ip, "<u8")
    udp = _gather(data, ip + 20, "<u8")
    swapped_length = (udp >> np.uint64(32)).astype(np.int64) & 0xFFFF
    udp_length = (swapped_length >> 8) | (swapped_length & 0xFF) << 8
    # Version 4 with a 20-byte header, no fragment (offset and more-fragments
    # flag zero), UDP, a datagram that the record holds whole.
    plain = ((head & np.uint64(0xFF3F0000000000FF)) == 0x45) & (data[ip + 9] == UDP) \
        & (udp_length >= 8) & (udp_length <= length - ip_offset - 20)
    if ethertype_offset is not None:
        plain &= _gather(data, start + ethertype_offset, "<u2") == 0x0008
    verdict = np.where(plain, _UDP, _SLOW)
    if port is not None:
        swapped = port >> 8 | (port & 0xFF) << 8
        ports = udp.astype(np.int64)
        verdict[plain & ((ports & 0xFFFF) != swapped) & ((ports >> 16 & 0xFFFF) != swapped)] = _FILTERED
    payload_start = ip + 28
    payload_length = udp_length - 8
    rest = np.flatnonzero(~plain)
    if len(rest):
        payload_start[rest], payload_length[rest], verdict[rest] = _dissect_general(
            data, start[rest], length[rest], linktype[rest], port)
    return payload_start, payload_length, verdict


def _gather(data: np.ndarray, at: np.ndarray, dtype: str | np.dtype[Any]) -> np.ndarray:
    """The values of dtype that start at the byte offsets at (unaligned reads
    through a view with a one-byte stride; data needs padding after at)."""
    size = np.dtype(dtype).itemsize
    return np.ndarray((len(data) - size + 1,), dtype, data, 0, (1,))[at]


def _dissect_general(data: np.ndarray, start: np.ndarray, length: np.ndarray, linktype: np.ndarray,
             port: int | None) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Finds the UDP payload of every record that is IPv4 or IPv6 (no
    extension headers, no fragment) over one of the supported link layers.
    data must have WINDOW bytes of padding after the last record. Returns
    payload start, payload length and a verdict per record."""
    count = len(start)
    verdict = np.full(count, _SLOW, np.int64)
    payload_start = np.zeros(count, np.int64)
    payload_length = np.zeros(count, np.int64)
    if count == 0:
        return payload_start, payload_length, verdict
    # The first bytes of every record in one gather; reads past a record's
    # end land in the next record or the padding and are discarded by the
    # length checks below.
    window = np.lib.stride_tricks.sliding_window_view(data, WINDOW)[start]

    def column(at: np.ndarray | int) -> np.ndarray:
        """Byte number at of every record; at is one number or one per record."""
        if isinstance(at, np.ndarray):
            low, high = int(at.min()), int(at.max())
            if low != high:
                return np.take_along_axis(window, np.minimum(at, WINDOW - 1)[:, None], 1)[:, 0].astype(np.int64)
            at = low
        return window[:, min(at, WINDOW - 1)].astype(np.int64)

    def be16(at: np.ndarray | int) -> np.ndarray:
        return column(at) << 8 | column(at + 1)

    ip = np.zeros(count, np.int64)
    version = np.zeros(count, np.int64)
    verdict[~np.isin(linktype, list(SUPPORTED_LINKTYPES))] = _SKIP

    def ip_version(where: np.ndarray, ethertype: np.ndarray) -> None:
        version[where & (ethertype == ETHERTYPE_IPV4)] = 4
        version[where & (ethertype == ETHERTYPE_IPV6)] = 6

    present = {int(linktype[0])} if (linktype == linktype[0]).all() else set(np.unique(linktype).tolist())
    if LINKTYPE_ETHERNET in present:
        ethernet = linktype == LINKTYPE_ETHERNET
        ethertype = be16(12)
        vlan = ethernet & ((ethertype == ETHERTYPE_VLAN) | (ethertype == ETHERTYPE_QINQ))
        ethertype = np.where(vlan, be16(16), ethertype)
        ip[ethernet] = np.where(vlan, 18, 14)[ethernet]
        # A second VLAN tag goes the slow way; anything else is not IP.
        stacked = vlan & ((ethertype == ETHERTYPE_VLAN) | (ethertype == ETHERTYPE_QINQ))
        ip_version(ethernet, ethertype)
        verdict[ethernet & (version == 0) & ~stacked & (length >= 18)] = _SKIP
    for code, header, protocol_at in ((LINKTYPE_LINUX_SLL, 16, 14), (LINKTYPE_LINUX_SLL2, 20, 0)):
        if code in present:
            cooked = linktype == code
            ip[cooked] = header
            ip_version(cooked, be16(protocol_at))
            verdict[cooked & (version == 0) & (length >= header)] = _SKIP
    if present & {LINKTYPE_NULL, LINKTYPE_LOOP}:
        # Loopback: a 4-byte address family, in the capturing host's byte
        # order for NULL (told apart by the value) and big-endian for LOOP.
        loopback = (linktype == LINKTYPE_NULL) | (linktype == LINKTYPE_LOOP)
        family = window[:, :4].astype(np.int64)
        little = family[:, 0] | family[:, 1] << 8 | family[:, 2] << 16 | family[:, 3] << 24
        big = family[:, 3] | family[:, 2] << 8 | family[:, 1] << 16 | family[:, 0] << 24
        family = np.minimum(little, big)
        ip[loopback] = 4
        version[loopback & (family == 2)] = 4
        version[loopback & np.isin(family, [10, 24, 28, 30])] = 6
        verdict[loopback & (version == 0) & (length >= 4)] = _SKIP
    if present & RAW_IP:
        raw = np.isin(linktype, list(RAW_IP))
        nibble = window[:, 0].astype(np.int64) >> 4
        version[raw & ((nibble == 4) | (nibble == 6))] = nibble[raw & ((nibble == 4) | (nibble == 6))]
        verdict[raw & (version == 0) & (length >= 1)] = _SKIP

    first = column(ip)
    protocol = column(ip + 9)
    ihl = (first & 0x0F) * 4
    fragment = (be16(ip + 6) & 0x3FFF) != 0
    v4 = (version == 4) & (verdict == _SLOW) & (ip + 20 <= length)
    v4_udp = v4 & (first >> 4 == 4) & (ihl >= 20) & (protocol == UDP) & ~fragment
    verdict[v4 & ((protocol != UDP) | fragment)] = _SKIP
    v6_udp = (version == 6) & (verdict == _SLOW) & (first >> 4 == 6) & (column(ip + 6) == UDP)
    udp = np.where(v4_udp, ip + ihl, ip + 40)
    udp_length = be16(udp + 4)
    fits = (v4_udp | v6_udp) & (udp + 8 <= WINDOW) & (udp_length >= 8) & (udp + udp_length <= length)
    if port is not None:
        ours = (be16(udp) == port) | (be16(udp + 2) == port)
        verdict[fits & ~ours] = _FILTERED
        fits &= ours
    verdict[fits] = _UDP
    payload_start[fits] = (start + udp + 8)[fits]
    payload_length[fits] = (udp_length - 8)[fits]
    return payload_start, payload_length, verdict


def _dissect_slowly(record: bytes, linktype: int, port: int | None) -> tuple[int, bytes | None]:
    """Verdict and UDP payload of one record, dissected by dpkt."""
    # Imported here: most captures never need it, and it takes a while to import.
    import dpkt

    try:
        if linktype == LINKTYPE_ETHERNET:
            packet = dpkt.ethernet.Ethernet(record).data
        elif linktype == LINKTYPE_LINUX_SLL:
            packet = dpkt.sll.SLL(record).data
        elif linktype == LINKTYPE_LINUX_SLL2:
            packet = dpkt.sll2.SLL2(record).data
        elif linktype in (LINKTYPE_NULL, LINKTYPE_LOOP):
            packet = dpkt.loopback.Loopback(record).data
        elif linktype in RAW_IP and record and record[0] >> 4 == 4:
            packet = dpkt.ip.IP(record)
        elif linktype in RAW_IP and record and record[0] >> 4 == 6:
            packet = dpkt.ip6.IP6(record)
        else:
            return _SKIP, None
    except (dpkt.UnpackError, ValueError, IndexError, struct.error):
        return _SKIP, None
    if not isinstance(packet, (dpkt.ip.IP, dpkt.ip6.IP6)) or not isinstance(packet.data, dpkt.udp.UDP):
        return _SKIP, None
    if isinstance(packet, dpkt.ip.IP) and struct.unpack_from(">H", bytes(packet), 6)[0] & 0x3FFF:
        return _SKIP, None
    datagram = bytes(packet.data)
    source, destination, length = struct.unpack_from(">HHH", datagram)
    if port is not None and port not in (source, destination):
        return _FILTERED, None
    if length < 8 or len(datagram) < length:
        # Cut short by the capture's snapshot length.
        return _SKIP, None
    return _UDP, datagram[8:length]


def _packet_info(data: np.ndarray, start: np.ndarray, length: np.ndarray, capture_ns: np.ndarray) -> np.ndarray:
    """The header fields of every packet, read straight from the chunk
    (data has padding after the last packet)."""
    info = np.empty(len(start), PACKET_INFO)
    info["length"] = length
    info["capture_ns"] = capture_ns
    header = _gather(data, start, HEADER)
    if not len(start) or int(length.min()) >= HEADER_SIZE:
        for name in ("type", "identifier", "timestamp", "sequence"):
            info[name] = header[name]
        return info
    whole = length >= HEADER_SIZE
    for name in ("identifier", "timestamp", "sequence"):
        info[name] = np.where(whole, header[name], 0)
    # A packet too short for the whole header still shows its type byte.
    info["type"] = np.where(length > 0, header["type"], 0)
    return info


def _payloads(data: np.ndarray, start: np.ndarray, length: np.ndarray) -> list[bytes]:
    """One bytes object per packet, cut out of data.

    Slicing bytes in a Python loop costs about a hundred nanoseconds a
    packet. Here the packets of each length are gathered as items of a
    fixed-size void type, which numpy turns into bytes objects in C for a
    fraction of that; a capture of one device holds few distinct lengths.
    """
    count = len(start)
    if count == 0:
        return []
    shortest, longest = int(length.min()), int(length.max())
    if shortest == longest:
        return _same_length(data, start, shortest).tolist()
    # A stable sort of 16-bit keys is a radix sort: linear in the packets.
    order = np.argsort(length.astype(np.uint16 if longest < 2**16 else np.uint32), kind="stable")
    ordered = length[order]
    bounds = [0, *(np.flatnonzero(ordered[1:] != ordered[:-1]) + 1).tolist(), count]
    packets = np.empty(count, object)
    for first, stop in zip(bounds[:-1], bounds[1:]):
        group = order[first:stop]
        packets[group] = _same_length(data, start[group], int(ordered[first]))
    return packets.tolist()


def _same_length(data: np.ndarray, start: np.ndarray, length: int) -> np.ndarray:
    """The packets of one length, as an array of bytes objects."""
    if length == 0:
        return np.full(len(start), b"", object)
    return _gather(data, start, f"V{length}").astype(object)


class _Walker:
    """Reads a capture chunk by chunk; subclasses find the records."""

    def __init__(self, reader: CaptureReader, file: BufferedReader) -> None:
        self.reader = reader
        self.file = file
        # Chunks are read into one buffer, again and again: fresh memory for
        # every chunk would cost a page fault per 4 KiB. WINDOW bytes of room
        # after the data let the vectorised reads run past a chunk's last record.
        self.buffer = bytearray(0)

    start: int
    order: str

    def read(self, position: int, size: int) -> memoryview:
        """Up to size bytes from position, as a view of the buffer."""
        if len(self.buffer) < size + WINDOW:
            self.buffer = bytearray(size + WINDOW)
        self.file.seek(position)
        count = self.file.readinto(memoryview(self.buffer)[:size])
        return memoryview(self.buffer)[:count]

    def record_size(self, chunk: memoryview) -> int:
        """Length of the record or block at the start of chunk."""
        raise NotImplementedError

    def walk(self, chunk: memoryview, base: int) -> tuple[_Records, int, tuple[int, str, int] | None]:
        """The records of a chunk that starts at a record. Returns them, the
        bytes they take, and (offset, reason, where to resume) at damage."""
        raise NotImplementedError

    def batches(self) -> Iterator[PacketBatch]:
        """The packets of the chunks, joined into batches of about
        reader.batch_size bytes of capture."""
        reader, position = self.reader, self.start
        pieces: list[PacketBatch] = []
        start = position
        while position < reader.size:
            chunk = self.read(position, reader.chunk_size)
            records, consumed, problem = self.walk(chunk, position)
            if consumed == 0 and problem is None:
                # One record larger than a chunk: read it whole.
                chunk = self.read(position, max(self.record_size(chunk), len(chunk) + 1))
                records, consumed, problem = self.walk(chunk, position)
                if consumed == 0 and problem is None:
                    problem = (position, "the file ends inside a record", reader.size)
            if records.start or consumed:
                pieces.append(reader.batch(chunk, records, position + consumed))
            position += consumed
            if pieces and (problem is not None or position - start >= reader.batch_size):
                # Damage hands out the packets before it first.
                yield PacketBatch.join(pieces)
                pieces, start = [], position
            if problem is not None:
                offset, reason, resume = problem
                reader.damage(offset, reason)
                reader.stats.damaged_bytes += resume - offset
                position = start = resume
        if pieces:
            yield PacketBatch.join(pieces)


class _PcapWalker(_Walker):
    def __init__(self, reader: CaptureReader, file: BufferedReader, head: bytes) -> None:
        super().__init__(reader, file)
        if len(head) < 24:
            raise CaptureError(reader.path, len(head), "truncated pcap file header")
        self.order = "<" if int.from_bytes(head[:4], "little") in (PCAP_MAGIC_US, PCAP_MAGIC_NS) else ">"
        magic, _, _, _, _, snaplen, network = struct.unpack(self.order + "IHHiIII", head)
        self.ns_per_unit = 1 if magic == PCAP_MAGIC_NS else 1000
        self.fraction_limit = 10**9 if magic == PCAP_MAGIC_NS else 10**6
        self.linktype = network & 0xFFFF
        self.max_length = max(snaplen, 262144)

    start = 24

    def record_size(self, chunk: memoryview) -> int:
        return int(struct.unpack_from(self.order + "I", chunk, 8)[0]) + 16

    def header(self, chunk: memoryview, at: int) -> tuple[int, int, int, int]:
        return struct.unpack_from(self.order + "IIII", chunk, at)

    def walk(self, chunk: memoryview, base: int) -> tuple[_Records, int, tuple[int, str, int] | None]:
        records = _Records()
        size = len(chunk)
        # Any byte may start a record, whose header holds the length twice;
        # the four-byte views at each alignment cover every position without
        # copying.
        candidates = []
        for shift in range(4):
            words = np.frombuffer(chunk, self.order + "u4", count=(size - shift) // 4, offset=shift)
            if len(words) >= 4:
                # The length, 1 to max_length (0 wraps around), twice.
                captured = words[2:-1]
                candidates.append(np.flatnonzero((captured == words[3:]) & (captured - 1 < self.max_length)) * 4
                                  + shift)
        offsets = np.sort(np.concatenate(candidates)) if candidates else np.zeros(0, np.int64)
        head = _gather(np.frombuffer(chunk.obj, np.uint8), offsets, _PCAP_HEAD[self.order])
        captured = head["captured"].astype(np.int64)
        ends = offsets + 16 + captured
        plausible = (head["fraction"] < self.fraction_limit) & (ends <= size)
        if not plausible.all():
            offsets, captured, ends, head = offsets[plausible], captured[plausible], ends[plausible], head[plausible]

        chain = _Chain(offsets, ends)
        position = 0
        while position + 16 <= size:
            run = chain.follow(position)
            if run is not None:
                seconds = head["seconds"][run].astype(np.int64)
                fraction = head["fraction"][run].astype(np.int64)
                records.add(offsets[run] + 16, captured[run], self.linktype,
                            seconds * 10**9 + fraction * self.ns_per_unit)
                position = int(ends[run][-1])
                continue
            # Not a candidate: a truncated record, or damage.
            when, part, captured_one, _ = self.header(chunk, position)
            if captured_one > self.max_length:
                resume = self.resync(offsets, position, base)
                return records, position, (base + position, f"record length {captured_one} is not plausible", resume)
            end = position + 16 + captured_one
            if end > size:
                break
            records.add(np.array([position + 16]), np.array([captured_one]),
                        self.linktype, np.array([when * 10**9 + part * self.ns_per_unit]))
            position = end
        if position < size and base + size >= self.reader.size:
            # The file ends inside this record.
            return records, position, (base + position, "the file ends inside a record",
                                       self.reader.size)
        return records, position, None

    def resync(self, offsets: np.ndarray, position: int, base: int) -> int:
        later = offsets[offsets > position]
        return base + int(later[0]) if len(later) else min(self.reader.size, base + position + 1)


class _PcapngWalker(_Walker):
    def __init__(self, reader: CaptureReader, file: BufferedReader) -> None:
        super().__init__(reader, file)
        self.order = "<"
        self.interfaces: list[_Interface] = []

    start = 0

    def record_size(self, chunk: memoryview) -> int:
        return self.block_length(chunk, 0)

    def block_length(self, chunk: memoryview, at: int) -> int:
        if int.from_bytes(chunk[at:at + 4], "little") == PCAPNG_SHB and len(chunk) >= at + 12:
            # The section header tells its own byte order.
            order = "<" if struct.unpack_from("<I", chunk, at + 8)[0] == PCAPNG_BYTE_ORDER else ">"
            return int(struct.unpack_from(order + "I", chunk, at + 4)[0])
        return int(struct.unpack_from(self.order + "I", chunk, at + 4)[0])

    def walk(self, chunk: memoryview, base: int) -> tuple[_Records, int, tuple[int, str, int] | None]:
        records = _Records()
        size = len(chunk) & ~3
        words = np.frombuffer(chunk, self.order + "u4", count=size // 4)
        # Enhanced packet blocks: the type word, then a length that the block's
        # last word repeats. Blocks are 4-byte aligned, so only words are tried.
        offsets = np.flatnonzero(words[:-8] == PCAPNG_EPB) * 4 if len(words) > 8 else np.zeros(0, np.int64)
        head = _gather(np.frombuffer(chunk.obj, np.uint8), offsets, _EPB_HEAD[self.order])
        lengths = head["length"].astype(np.int64)
        plausible = (lengths >= 32) & (lengths & 3 == 0) & (offsets + lengths <= size)
        if not plausible.all():
            offsets, lengths, head = offsets[plausible], lengths[plausible], head[plausible]
        captured = head["captured"].astype(np.int64)
        intact = (words[(offsets + lengths) // 4 - 1] == lengths) & (captured + 32 <= lengths)
        if not intact.all():
            offsets, lengths, head, captured = offsets[intact], lengths[intact], head[intact], captured[intact]
        ends = offsets + lengths

        chain = _Chain(offsets, ends)
        position = 0
        while position + 12 <= size:
            run = chain.follow(position)
            if run is not None:
                time = head["time"][run]
                if self.order == "<":
                    # The high word comes first.
                    time = time << np.uint64(32) | time >> np.uint64(32)
                linktype, capture_ns = self.interface_arrays(head["interface"][run], time)
                if linktype is None:
                    return records, position, (base + position, "packet on an undeclared interface",
                                               self.resync(offsets, position, base))
                records.add(offsets[run] + 28, captured[run], linktype, capture_ns)
                position = int(ends[run][-1])
                continue
            block_type = int.from_bytes(chunk[position:position + 4], "little")
            if block_type == PCAPNG_SHB and position > 0:
                # A new section may change the byte order: start a chunk there.
                break
            length = self.block_length(chunk, position)
            if length < 12 or length % 4 or length > MAX_RECORD:
                return records, position, (base + position, f"block length {length} is not plausible",
                                           self.resync(offsets, position, base))
            if position + length > size:
                break
            if struct.unpack_from(self.order + "I", chunk, position + length - 4)[0] != length:
                return records, position, (base + position, "block length and trailing length differ",
                                           self.resync(offsets, position, base))
            order_before = self.order
            found = self.other_block(chunk, position, length, base)
            if found is not None:
                records.add(*found)
            position += length
            if self.order != order_before:
                # The candidates were read in the other byte order.
                break
        if position < len(chunk) and base + len(chunk) >= self.reader.size:
            return records, position, (base + position, "the file ends inside a block", self.reader.size)
        return records, position, None

    def resync(self, offsets: np.ndarray, position: int, base: int) -> int:
        later = offsets[offsets > position]
        return base + int(later[0]) if len(later) else min(self.reader.size, base + position + 4)

    def other_block(self, chunk: memoryview, at: int, length: int, base: int
                    ) -> tuple[np.ndarray, np.ndarray, int, np.ndarray] | None:
        """Handles a block that is not an intact enhanced packet block; returns
        the packet it holds, if any."""
        block_type = int.from_bytes(chunk[at:at + 4], "little" if self.order == "<" else "big")
        if int.from_bytes(chunk[at:at + 4], "little") == PCAPNG_SHB:
            self.order = "<" if struct.unpack_from("<I", chunk, at + 8)[0] == PCAPNG_BYTE_ORDER else ">"
            self.interfaces = []
            return None
        if block_type == PCAPNG_IDB:
            linktype, _, _ = struct.unpack_from(self.order + "HHI", chunk, at + 8)
            self.interfaces.append(self.interface(linktype, bytes(chunk[at + 16:at + length - 4])))
            return None
        if block_type in (PCAPNG_EPB, PCAPNG_OPB, PCAPNG_SPB):
            if block_type == PCAPNG_SPB:
                interface, raw, header = 0, None, 16
                original = struct.unpack_from(self.order + "I", chunk, at + 8)[0]
                captured = min(original, length - 16)
            else:
                if block_type == PCAPNG_EPB:
                    interface, high, low, captured = struct.unpack_from(self.order + "IIII", chunk, at + 8)
                else:
                    interface, _, high, low, captured = struct.unpack_from(self.order + "HHIII", chunk, at + 8)
                raw, header = high << 32 | low, 28
            if interface >= len(self.interfaces) or header + captured + 4 > length:
                self.reader.damage(base + at, "packet block does not fit its interface or length")
                return None
            linktype_array, capture_ns = self.interface_arrays(
                np.array([interface]), np.array([raw if raw is not None else 0]))
            if raw is None:
                capture_ns = np.zeros(1, np.int64)
            return np.array([at + header]), np.array([captured]), linktype_array, capture_ns  # type: ignore[return-value]
        return None

    def interface(self, linktype: int, options: bytes) -> _Interface:
        units, offset = 10**6, 0
        at = 0
        while at + 4 <= len(options):
            code, size = struct.unpack_from(self.order + "HH", options, at)
            value = options[at + 4:at + 4 + size]
            if code == 0:
                break
            if code == 9 and size >= 1:
                resolution = value[0]
                units = 2 ** (resolution & 0x7F) if resolution & 0x80 else 10 ** resolution
            elif code == 14 and size >= 8:
                offset = struct.unpack(self.order + "q", value[:8])[0] * 10**9
            at += 4 + (size + 3) // 4 * 4
        return _Interface(linktype, units, offset)

    def interface_arrays(self, interface: np.ndarray, raw: np.ndarray) -> tuple[np.ndarray | int | None, np.ndarray]:
        if len(interface) and int(interface.max()) >= len(self.interfaces):
            return None, raw
        if len(self.interfaces) == 1:
            only = self.interfaces[0]
            return only.linktype, _to_ns(raw, only.units_per_second) + only.offset_ns
        linktypes = np.array([i.linktype for i in self.interfaces] or [0], np.int64)
        capture_ns = np.zeros(len(raw), np.int64)
        for number, described in enumerate(self.interfaces):
            mine = interface == number
            if not mine.any():
                continue
            capture_ns[mine] = _to_ns(raw[mine], described.units_per_second) + described.offset_ns
        return linktypes[interface], capture_ns


def _to_ns(raw: np.ndarray, units_per_second: int) -> np.ndarray:
    raw = raw.astype(np.int64, copy=False)
    if units_per_second == 10**9:
        return raw
    if 10**9 % units_per_second == 0:
        return raw * (10**9 // units_per_second)
    seconds, rest = np.divmod(raw, units_per_second)
    return seconds * 10**9 + (rest * 10**9) // units_per_second


class _Chain:
    """Record candidates of one chunk (sorted start offsets and their ends)
    and, for each, which candidate starts where it ends."""

    def __init__(self, offsets: np.ndarray, ends: np.ndarray) -> None:
        self.offsets = offsets
        # Usually every candidate is a record and each ends where the next
        # one starts; otherwise false candidates (inside packet data) lie
        # between the records.
        self.straight = bool((ends[:-1] == offsets[1:]).all())
        if not self.straight:
            successor = np.searchsorted(offsets, ends)
            found = successor < len(offsets)
            found[found] = offsets[successor[found]] == ends[found]
            successor[~found] = -1
            self.successor = successor

    def follow(self, position: int) -> slice | np.ndarray | None:
        """The records chained from position on, as a slice or indices of
        the candidates: the record there, the one where it ends, and so on
        while each is a candidate. Candidates inside other records' data are
        passed over, since the chain only ever looks where a record ends."""
        first = int(np.searchsorted(self.offsets, position))
        if first == len(self.offsets) or self.offsets[first] != position:
            return None
        if self.straight:
            return slice(first, None)
        # Pointer doubling: the chain known so far, then as many records
        # again, reached by jumps twice as long as the last.
        chain = np.array([first])
        jump = self.successor
        while True:
            reached = jump[chain]
            ended = np.flatnonzero(reached < 0)
            if len(ended):
                return np.concatenate([chain, reached[:ended[0]]])
            chain = np.concatenate([chain, reached])
            jump = np.where(jump >= 0, jump[jump], -1)


def write_pcapng(path: str | os.PathLike[str], packets: list[bytes], capture_ns: list[int] | np.ndarray,
                 port: int = 5005, source: tuple[str, str] = ("192.0.2.1", "192.0.2.2")) -> None:
    """Writes the packets as UDP datagrams over IPv4 and Ethernet into a pcapng file."""
    with PcapngWriter(path, port, source) as writer:
        writer.write(packets, capture_ns)


class PcapngWriter:
    """Writes UDP datagrams (IPv4 over Ethernet, one sender, one receiver port)
    to a pcapng file with nanosecond time stamps.

    dpkt builds every frame, one object per layer, which costs over ten
    microseconds a packet; the frames here differ only in length and
    checksum, so a prepared header is filled in instead.
    """

    def __init__(self, path: str | os.PathLike[str], port: int = 5005,
                 addresses: tuple[str, str] = ("192.0.2.1", "192.0.2.2")) -> None:
        import dpkt

        self.file = open(path, "wb")
        self.port = port
        frame = dpkt.ethernet.Ethernet(
            src=bytes.fromhex("020000000001"), dst=bytes.fromhex("020000000002"), type=ETHERTYPE_IPV4,
            data=dpkt.ip.IP(src=_address(addresses[0]), dst=_address(addresses[1]), p=UDP, ttl=64,
                            data=dpkt.udp.UDP(sport=port, dport=port, data=b"")))
        self.template = bytearray(bytes(frame))
        self.template[40:42] = b"\0\0"  # no UDP checksum, as IPv4 allows
        options = struct.pack("<HHB3x", 9, 1, 9) + struct.pack("<HH", 0, 0)  # if_tsresol = ns
        section = struct.pack("<IHHq", PCAPNG_BYTE_ORDER, 1, 0, -1)
        interface = struct.pack("<HHI", LINKTYPE_ETHERNET, 0, 262144) + options
        self.file.write(_block(PCAPNG_SHB, section) + _block(PCAPNG_IDB, interface))

    def write(self, packets: list[bytes], capture_ns: list[int] | np.ndarray) -> None:
        blocks = []
        template = self.template
        for packet, when in zip(packets, np.asarray(capture_ns, np.int64).tolist()):
            frame = template[:]
            struct.pack_into(">H", frame, 16, 28 + len(packet))
            frame[24:26] = b"\0\0"
            struct.pack_into(">H", frame, 24, _ip_checksum(bytes(frame[14:34])))
            struct.pack_into(">H", frame, 38, 8 + len(packet))
            frame += packet
            pad = -len(frame) % 4
            length = 32 + len(frame) + pad
            blocks.append(struct.pack("<IIIIIII", PCAPNG_EPB, length, 0, when >> 32, when & 0xFFFFFFFF,
                                      len(frame), len(frame)))
            blocks.append(bytes(frame) + b"\0" * pad + struct.pack("<I", length))
        self.file.write(b"".join(blocks))

    def close(self) -> None:
        self.file.close()

    def __enter__(self) -> PcapngWriter:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


def _address(text: str) -> bytes:
    return bytes(int(part) for part in text.split("."))


def _ip_checksum(header: bytes) -> int:
    total = sum(struct.unpack(">10H", header))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def _block(block_type: int, body: bytes) -> bytes:
    length = 12 + len(body)
    return struct.pack("<II", block_type, length) + body + struct.pack("<I", length)
