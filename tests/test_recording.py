"""Recording packets as pcapng captures: what the reader, dpkt and tshark
read back, senders kept, datagrams too long for IPv4 or IPv6."""

import shutil
import struct
import subprocess

import dpkt
import pytest
from frames import ETHERNET, ethernet, ipv4, ipv6, write_pcap

from kvar_stream import _engine
from kvar_stream.capture import CaptureReader
from kvar_stream.recording import PcapngWriter

PAYLOADS = [bytes([n % 256]) * (n % 37 + 1) for n in range(300)]
TIMES = [1_700_000_000_123_456_789 + 1000 * n for n in range(300)]
IPV6_SENDER = bytes.fromhex("20010db8000000000000000000000007")


def ones_complement_sum(data):
    data += bytes(len(data) % 2)
    total = sum(struct.unpack(f">{len(data) // 2}H", data))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return total


def dpkt_frames(path):
    with open(path, "rb") as file:
        return [(timestamp, dpkt.ethernet.Ethernet(frame)) for timestamp, frame in dpkt.pcapng.Reader(file)]


@pytest.fixture
def pcapng(tmp_path):
    path = tmp_path / "stream.pcapng"
    with PcapngWriter(path) as writer:
        writer.write(PAYLOADS, TIMES)
    return path


def test_dpkt_reads_the_written_pcapng_the_same_with_valid_ip_checksums(pcapng):
    frames = dpkt_frames(pcapng)
    assert [bytes(frame.data.data.data) for _, frame in frames] == PAYLOADS
    assert all(ones_complement_sum(bytes(frame.data)[:20]) == 0xFFFF for _, frame in frames)
    first = frames[0][1].data
    assert (first.src, first.dst, first.data.sport, first.data.dport) == (
        bytes([192, 0, 2, 1]),
        bytes([192, 0, 2, 2]),
        5005,
        5005,
    )


@pytest.mark.skipif(shutil.which("tshark") is None, reason="tshark not found (CI installs it: apt-get install tshark)")
def test_tshark_reads_the_written_pcapng(pcapng):
    result = subprocess.run(
        ["tshark", "-r", str(pcapng), "-T", "fields", "-e", "udp.length"], capture_output=True, text=True, timeout=120
    )
    assert result.returncode == 0, result.stderr
    assert [int(line) for line in result.stdout.split()] == [8 + len(p) for p in PAYLOADS]


def test_a_live_recording_keeps_every_sender_and_fits_long_datagrams_into_ipv6(tmp_path):
    # A capture of two senders, recorded through the native sink as a live
    # source would feed it, then a datagram too long for IPv4 and one too
    # long for IPv6 written without a sender.
    source = tmp_path / "senders.pcap"
    write_pcap(
        source,
        ETHERNET,
        [
            ethernet(ipv4(b"from ipv4", source=bytes([10, 0, 0, 7]), port=4000)),
            ethernet(ipv6(b"from ipv6", source=IPV6_SENDER, port=4001), 0x86DD),
        ],
    )
    recording = tmp_path / "recording.pcapng"
    longest = bytes(range(256)) * 255 + bytes(231)  # 65,511 bytes
    with PcapngWriter(recording, port=6000) as writer:
        kept = _engine.PacketList()
        reader = CaptureReader(source)
        while reader.read_into(_engine.PacketTee(writer.sink, kept)):
            pass
        writer.write([longest, bytes(65528), b"after"], [1, 2, 3])
        assert (writer.packets, writer.too_long) == (4, 1)
    assert len(kept) == 2

    read_back = list(CaptureReader(recording).packets())
    assert [(packet, source) for packet, _, source in read_back] == [
        (b"from ipv4", "10.0.0.7:4000"),
        (b"from ipv6", "[2001:db8::7]:4001"),
        (longest, "[::ffff:192.0.2.1]:6000"),
        (b"after", "192.0.2.1:6000"),
    ]

    frames = [frame for _, frame in dpkt_frames(recording)]
    ip = [frame.data for frame in frames]
    assert [type(packet).__name__ for packet in ip] == ["IP", "IP6", "IP6", "IP"]
    assert (ip[1].src, ip[1].dst, ip[1].data.sport, ip[1].data.dport) == (
        IPV6_SENDER,
        bytes(10) + b"\xff\xff" + bytes([192, 0, 2, 2]),
        4001,
        6000,
    )
    assert bytes(ip[2].data.data) == longest
    for packet in ip[1:3]:
        # The pseudo-header, then the datagram with its checksum: all ones.
        datagram = bytes(packet.data)
        pseudo = packet.src + packet.dst + struct.pack(">IxxxB", len(datagram), 17)
        assert ones_complement_sum(pseudo + datagram) == 0xFFFF


def test_flush_puts_what_was_written_on_the_disk_while_the_recorder_stays_open(tmp_path):
    path = tmp_path / "live.pcapng"
    writer = PcapngWriter(path)
    writer.write(PAYLOADS[:3], TIMES[:3])
    writer.flush()
    assert [packet for packet, _, _ in CaptureReader(path).packets()] == PAYLOADS[:3]
    writer.close()
    with pytest.raises(ValueError, match="closed"):
        writer.write(PAYLOADS[:1], TIMES[:1])


class Miscounted(list):
    """Packets whose len() is not the number they yield."""

    def __init__(self, packets, length):
        super().__init__(packets)
        self.length = length

    def __len__(self):
        return self.length


@pytest.mark.parametrize(
    "packets, times",
    [
        (PAYLOADS[:2], TIMES[:1]),
        # The times of the packets beyond len() were read past the end of the array.
        (Miscounted(PAYLOADS[:3], 1), TIMES[:1]),
        (Miscounted(PAYLOADS[:1], 3), TIMES[:3]),
    ],
    ids=["more-packets", "len-below-what-it-yields", "len-above-what-it-yields"],
)
def test_packets_and_times_must_pair_up(tmp_path, packets, times):
    with PcapngWriter(tmp_path / "x.pcapng") as writer:
        with pytest.raises(ValueError, match="differ in number"):
            writer.write(packets, times)
        assert writer.packets == 0
