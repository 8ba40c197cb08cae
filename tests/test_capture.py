"""Reading UDP payloads out of pcap and pcapng files, and writing pcapng."""

import shutil
import struct
import subprocess

import dpkt
import pytest

from kvar_stream.capture import CaptureError, CaptureReader, PcapngWriter

PAYLOADS = [bytes([n % 256]) * (n % 37 + 1) for n in range(300)]
TIMES = [1_700_000_000_123_456_789 + 1000 * n for n in range(300)]


def read(path, **options):
    reader = CaptureReader(path, **options)
    packets, times = [], []
    for batch in reader:
        packets += batch.packets
        times += batch.info["capture_ns"].tolist()
    return packets, times, reader.stats


@pytest.fixture
def pcapng(tmp_path):
    path = tmp_path / "stream.pcapng"
    with PcapngWriter(path) as writer:
        writer.write(PAYLOADS, TIMES)
    return path


@pytest.mark.parametrize("chunk_size", [4096, 8 << 20], ids=["small-chunks", "one-chunk"])
def test_a_written_pcapng_reads_back_with_its_times(pcapng, chunk_size):
    packets, times, stats = read(pcapng, chunk_size=chunk_size)
    assert packets == PAYLOADS
    assert times == TIMES
    assert (stats.records, stats.udp_packets, stats.skipped) == (300, 300, 0)


def test_dpkt_reads_the_written_pcapng_the_same(pcapng):
    with open(pcapng, "rb") as file:
        frames = [(timestamp, dpkt.ethernet.Ethernet(frame)) for timestamp, frame in dpkt.pcapng.Reader(file)]
    assert [bytes(frame.data.data.data) for _, frame in frames] == PAYLOADS
    assert all(frame.data.sum == dpkt.ip.IP(bytes(frame.data)).sum for _, frame in frames)


@pytest.mark.skipif(shutil.which("tshark") is None, reason="tshark not found (CI installs it: apt-get install tshark)")
def test_tshark_reads_the_written_pcapng(pcapng):
    result = subprocess.run(["tshark", "-r", str(pcapng), "-T", "fields", "-e", "udp.length"],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert [int(line) for line in result.stdout.split()] == [8 + len(p) for p in PAYLOADS]


def ipv4(payload, protocol=17, fragment=False, port=5005):
    datagram = dpkt.udp.UDP(sport=port, dport=port, ulen=8 + len(payload), data=payload)
    packet = dpkt.ip.IP(src=bytes(4), dst=bytes(4), p=protocol, len=28 + len(payload), data=datagram)
    packet.mf = int(fragment)
    return bytes(packet)


def ipv6(payload, hop_by_hop=False):
    datagram = struct.pack(">HHHH", 5005, 5005, 8 + len(payload), 0) + payload
    if hop_by_hop:
        datagram = bytes([17, 0, 1, 4, 0, 0, 0, 0]) + datagram
    return struct.pack(">IHBB", 6 << 28, len(datagram), 0 if hop_by_hop else 17, 64) + bytes(32) + datagram


def ethernet(packet, ethertype=0x0800, tags=()):
    header = bytes(12) + b"".join(struct.pack(">HH", tag, 7) for tag in tags)
    return header + struct.pack(">H", ethertype) + packet


ETHERNET, SLL, SLL2, NULL, LOOP, RAW = 1, 113, 276, 0, 108, 101
CASES = {
    "ethernet": (ETHERNET, lambda p: ethernet(ipv4(p))),
    "vlan": (ETHERNET, lambda p: ethernet(ipv4(p), tags=[0x8100])),
    "qinq": (ETHERNET, lambda p: ethernet(ipv4(p), tags=[0x88A8, 0x8100])),
    "ethernet-ipv6": (ETHERNET, lambda p: ethernet(ipv6(p), 0x86DD)),
    "ipv6-extension-header": (ETHERNET, lambda p: ethernet(ipv6(p, hop_by_hop=True), 0x86DD)),
    "linux-cooked": (SLL, lambda p: struct.pack(">HHH8sH", 0, 1, 6, bytes(8), 0x0800) + ipv4(p)),
    "linux-cooked-v2": (SLL2, lambda p: struct.pack(">HHIHBB8s", 0x86DD, 0, 1, 1, 0, 6, bytes(8)) + ipv6(p)),
    "null-loopback": (NULL, lambda p: struct.pack("<I", 2) + ipv4(p)),
    "loop": (LOOP, lambda p: struct.pack(">I", 2) + ipv4(p)),
    "raw-ipv4": (RAW, ipv4),
    "raw-ipv6": (RAW, ipv6),
}


def write_pcap(path, linktype, frames, nano=False):
    with open(path, "wb") as file:
        writer = dpkt.pcap.Writer(file, linktype=linktype, nano=nano)
        for number, frame in enumerate(frames):
            writer.writepkt(frame, ts=1_700_000_000 + number / 1000)


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_udp_payloads_over_every_link_layer(tmp_path, case):
    linktype, frame = CASES[case]
    path = tmp_path / "link.pcap"
    write_pcap(path, linktype, [frame(payload) for payload in PAYLOADS[:50]])
    packets, times, stats = read(path)
    assert packets == PAYLOADS[:50]
    assert times[1] - times[0] == 1_000_000


def test_other_traffic_is_skipped_and_the_port_filter_applies(tmp_path):
    frames = [
        ethernet(ipv4(b"kept")),
        ethernet(ipv4(b"other port", port=6000)),
        ethernet(ipv4(b"tcp", protocol=6)),
        ethernet(ipv4(b"fragment", fragment=True)),
        ethernet(bytes(28), ethertype=0x0806),  # ARP
    ]
    path = tmp_path / "mixed.pcap"
    write_pcap(path, ETHERNET, frames)
    packets, _, stats = read(path, port=5005)
    assert packets == [b"kept"]
    assert (stats.records, stats.skipped, stats.filtered) == (5, 3, 1)


@pytest.mark.parametrize("order, magic, unit", [("<", 0xA1B2C3D4, 1000), (">", 0xA1B2C3D4, 1000),
                                                ("<", 0xA1B23C4D, 1), (">", 0xA1B23C4D, 1)],
                         ids=["little-us", "big-us", "little-ns", "big-ns"])
def test_pcap_byte_orders_and_resolutions(tmp_path, order, magic, unit):
    frames = [ethernet(ipv4(payload)) for payload in PAYLOADS[:20]]
    data = struct.pack(order + "IHHiIII", magic, 2, 4, 0, 0, 65535, ETHERNET)
    for number, frame in enumerate(frames):
        data += struct.pack(order + "IIII", 1_700_000_000, number * 7, len(frame), len(frame)) + frame
    path = tmp_path / "ordered.pcap"
    path.write_bytes(data)
    packets, times, _ = read(path)
    assert packets == PAYLOADS[:20]
    assert times == [1_700_000_000 * 10**9 + number * 7 * unit for number in range(20)]


# Payloads that hold what looks like a record: an empty pcapng packet block
# (4-byte aligned in the file after the 2 bytes) and a pcap record header.
# The reader must follow the records from one to the next and pass over them.
DECOYS = [b"\0\0" + struct.pack("<8I", 6, 32, 0, 0, n, 0, 0, 32) + struct.pack("<4I", n, 0, 4 + n % 3, 4 + n % 3)
          + bytes([n % 256]) * (n % 9) for n in range(400)]


@pytest.mark.parametrize("chunk_size", [4096, 8 << 20], ids=["small-chunks", "one-chunk"])
@pytest.mark.parametrize("kind", ["pcap", "pcapng"])
def test_packet_data_that_looks_like_records_is_not_taken_for_them(tmp_path, kind, chunk_size):
    path = tmp_path / f"decoys.{kind}"
    if kind == "pcap":
        write_pcap(path, ETHERNET, [ethernet(ipv4(payload)) for payload in DECOYS])
    else:
        with PcapngWriter(path) as writer:
            writer.write(DECOYS, TIMES + TIMES[:100])
    packets, _, stats = read(path, chunk_size=chunk_size)
    assert packets == DECOYS
    assert (stats.records, stats.damaged) == (400, 0)


def collect_until_error(path, **options):
    packets = []
    with pytest.raises(CaptureError) as error:
        for batch in CaptureReader(path, **options):
            packets += batch.packets
    return packets, error.value


@pytest.mark.parametrize("chunk_size", [4096, 8 << 20], ids=["small-chunks", "one-chunk"])
def test_a_truncated_capture_names_the_offset_and_keeps_the_packets_before(pcapng, chunk_size):
    data = pcapng.read_bytes()
    pcapng.write_bytes(data[:-10])
    packets, error = collect_until_error(pcapng, chunk_size=chunk_size)
    assert packets == PAYLOADS[:-1]
    assert error.path == str(pcapng)
    assert error.offset == len(data) - (32 + 42 + len(PAYLOADS[-1]) + (-(42 + len(PAYLOADS[-1])) % 4))
    assert str(error).startswith(f"{pcapng}: offset {error.offset}: the file ends inside a block")


def test_damage_stops_reading_or_is_skipped_with_keep_going(pcapng):
    data = bytearray(pcapng.read_bytes())
    # The 101st packet block (after the section and interface headers) gets a bad length.
    offset = 28 + 32
    for payload in PAYLOADS[:100]:
        offset += 32 + 44 + len(payload) + (-(42 + len(payload)) % 4) - 2
    data[offset + 4:offset + 8] = struct.pack("<I", 0xFFFFFF00)
    pcapng.write_bytes(bytes(data))

    packets, error = collect_until_error(pcapng)
    assert packets == PAYLOADS[:100]
    assert (error.offset, error.reason) == (offset, f"block length {0xFFFFFF00} is not plausible")

    packets, _, stats = read(pcapng, keep_going=True)
    assert packets == PAYLOADS[:100] + PAYLOADS[101:]
    assert stats.damaged == 1


def test_a_file_that_is_no_capture_is_refused(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_text("not a capture")
    with pytest.raises(CaptureError, match="offset 0: not a pcap or pcapng file"):
        list(CaptureReader(path))
