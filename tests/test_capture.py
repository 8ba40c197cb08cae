"""Reading UDP payloads out of pcap and pcapng captures: link layers, byte
orders, time resolutions, senders, and hostile or damaged files, with dpkt
as the independent reading of the intact parts."""

import io
import os
import signal
import struct
import subprocess
import sys
import threading

import dpkt
import pytest
from frames import ETHERNET, ethernet, ipv4, ipv6, write_pcap

from kvar_stream import _engine
from kvar_stream.capture import CaptureError, CaptureReader
from kvar_stream.recording import PcapngWriter

PAYLOADS = [bytes([n % 256]) * (n % 37 + 1) for n in range(300)]
TIMES = [1_700_000_000_123_456_789 + 1000 * n for n in range(300)]


def read(path, **options):
    reader = CaptureReader(path, **options)
    packets = list(reader.packets())
    return [p for p, _, _ in packets], [t for _, t, _ in packets], reader.stats


def collect_until_error(path, **options):
    packets = []
    with pytest.raises(CaptureError) as error:
        for packet, _, _ in CaptureReader(path, **options).packets():
            packets.append(packet)
    return packets, error.value


@pytest.fixture
def pcapng(tmp_path):
    path = tmp_path / "stream.pcapng"
    with PcapngWriter(path) as writer:
        writer.write(PAYLOADS, TIMES)
    return path


@pytest.mark.parametrize("chunk_size", [7, 4096, 8 << 20], ids=["tiny-chunks", "small-chunks", "one-chunk"])
def test_a_written_pcapng_reads_back_with_its_times_and_sender(pcapng, chunk_size):
    reader = CaptureReader(pcapng, chunk_size=chunk_size)
    packets = list(reader.packets())
    assert [p for p, _, _ in packets] == PAYLOADS
    assert [t for _, t, _ in packets] == TIMES
    assert {s for _, _, s in packets} == {"192.0.2.1:5005"}
    stats = reader.stats
    assert (stats.records, stats.udp_packets, stats.skipped, stats.damaged) == (300, 300, 0, 0)
    assert reader.position == reader.size == pcapng.stat().st_size


# Frames -------------------------------------------------------------------

SLL, SLL2, NULL, LOOP, RAW = 113, 276, 0, 108, 101
CASES = {
    "ethernet": (ETHERNET, lambda p: ethernet(ipv4(p))),
    "vlan": (ETHERNET, lambda p: ethernet(ipv4(p), tags=[0x8100])),
    "qinq": (ETHERNET, lambda p: ethernet(ipv4(p), tags=[0x88A8, 0x8100])),
    "ethernet-ipv6": (ETHERNET, lambda p: ethernet(ipv6(p), 0x86DD)),
    "ipv6-extension-header": (ETHERNET, lambda p: ethernet(ipv6(p, hop_by_hop=True), 0x86DD)),
    "ipv6-atomic-fragment": (ETHERNET, lambda p: ethernet(ipv6(p, hop_by_hop=True, fragment=0), 0x86DD)),
    "linux-cooked": (SLL, lambda p: struct.pack(">HHH8sH", 0, 1, 6, bytes(8), 0x0800) + ipv4(p)),
    "linux-cooked-v2": (SLL2, lambda p: struct.pack(">HHIHBB8s", 0x86DD, 0, 1, 1, 0, 6, bytes(8)) + ipv6(p)),
    "null-loopback": (NULL, lambda p: struct.pack("<I", 2) + ipv4(p)),
    "null-loopback-big-endian-ipv6": (NULL, lambda p: struct.pack(">I", 30) + ipv6(p)),
    "loop": (LOOP, lambda p: struct.pack(">I", 2) + ipv4(p)),
    "raw-ipv4": (RAW, ipv4),
    "raw-ipv6": (RAW, ipv6),
    "raw-ipv4-old-number": (12, ipv4),
    "raw-ipv6-only": (229, ipv6),
}


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_udp_payloads_over_every_link_layer(tmp_path, case):
    linktype, frame = CASES[case]
    path = tmp_path / "link.pcap"
    write_pcap(path, linktype, [frame(payload) for payload in PAYLOADS[:50]])
    packets, times, stats = read(path)
    assert packets == PAYLOADS[:50]
    assert times[1] - times[0] == 1_000_000
    assert (stats.records, stats.skipped) == (50, 0)


def test_other_traffic_is_skipped_and_the_port_filter_applies(tmp_path):
    frames = [
        ethernet(ipv4(b"kept")),
        ethernet(ipv4(b"other port", port=6000)),
        ethernet(ipv4(b"tcp", protocol=6)),
        ethernet(ipv4(b"fragment", fragment=True)),
        ethernet(ipv6(b"fragment", fragment=1 << 3), 0x86DD),
        ethernet(bytes(28), ethertype=0x0806),  # ARP
    ]
    path = tmp_path / "mixed.pcap"
    write_pcap(path, ETHERNET, frames)
    packets, _, stats = read(path, port=5005)
    assert packets == [b"kept"]
    assert (stats.records, stats.skipped, stats.filtered) == (6, 4, 1)


@pytest.mark.parametrize(
    "total_extra, udp_extra, padding, kept",
    [
        (0, 0, 20, True),  # Ethernet padding after the datagram
        (-1, 0, 0, False),  # the datagram runs past the IP total length
        (0, 1, 0, False),  # the UDP length runs past the IP total length
        (10, 10, 0, False),  # both agree, but the bytes were never captured
        (10, 0, 0, True),  # IP claims more than captured, the datagram is whole
    ],
    ids=["padded", "ip-shorter", "udp-longer", "past-the-capture", "ip-longer"],
)
def test_ipv4_and_udp_lengths_must_hold_the_datagram(tmp_path, total_extra, udp_extra, padding, kept):
    path = tmp_path / "lengths.pcap"
    write_pcap(
        path, ETHERNET, [ethernet(ipv4(b"payload", total_extra=total_extra, udp_extra=udp_extra)) + bytes(padding)]
    )
    packets, _, stats = read(path)
    assert packets == ([b"payload"] if kept else [])
    assert stats.skipped == (0 if kept else 1)


def test_senders_are_the_ip_source_address_and_udp_source_port(tmp_path):
    path = tmp_path / "senders.pcap"
    write_pcap(
        path,
        ETHERNET,
        [
            ethernet(ipv4(b"a", source=bytes([10, 0, 0, 7]), port=4000)),
            ethernet(ipv6(b"b", source=bytes.fromhex("20010db8" + "00" * 11 + "07"), port=4001), 0x86DD),
        ],
    )
    assert [source for _, _, source in CaptureReader(path).packets()] == ["10.0.0.7:4000", "[2001:db8::7]:4001"]


@pytest.mark.parametrize(
    "order, magic, unit",
    [("<", 0xA1B2C3D4, 1000), (">", 0xA1B2C3D4, 1000), ("<", 0xA1B23C4D, 1), (">", 0xA1B23C4D, 1)],
    ids=["little-us", "big-us", "little-ns", "big-ns"],
)
def test_pcap_byte_orders_and_resolutions(tmp_path, order, magic, unit):
    frames = [ethernet(ipv4(payload)) for payload in PAYLOADS[:20]]
    data = struct.pack(order + "IHHiIII", magic, 2, 4, 0, 0, 65535, ETHERNET)
    for number, frame in enumerate(frames):
        # Captured and original lengths differ, as under a snapshot length.
        data += struct.pack(order + "IIII", 1_700_000_000, number * 7, len(frame), len(frame) + 100) + frame
    path = tmp_path / "ordered.pcap"
    path.write_bytes(data)
    packets, times, _ = read(path)
    assert packets == PAYLOADS[:20]
    assert times == [1_700_000_000 * 10**9 + number * 7 * unit for number in range(20)]


# pcapng blocks, written out by hand ---------------------------------------


def block(block_type, body, order="<"):
    length = 12 + len(body)
    return struct.pack(order + "II", block_type, length) + body + struct.pack(order + "I", length)


def section(order="<"):
    return block(0x0A0D0D0A, struct.pack(order + "IHHq", 0x1A2B3C4D, 1, 0, -1), order)


def option(code, value, order="<"):
    return struct.pack(order + "HH", code, len(value)) + value + bytes(-len(value) % 4)


def interface(linktype=ETHERNET, options=b"", order="<"):
    return block(
        1, struct.pack(order + "HHI", linktype, 0, 0) + options + (option(0, b"", order) if options else b""), order
    )


def packet_block(frame, raw_time=0, number=0, order="<", original=None):
    body = struct.pack(
        order + "IIIII",
        number,
        raw_time >> 32,
        raw_time & 0xFFFFFFFF,
        len(frame),
        len(frame) if original is None else original,
    )
    return block(6, body + frame + bytes(-len(frame) % 4), order)


def simple_block(frame, original=None, order="<"):
    body = struct.pack(order + "I", len(frame) if original is None else original) + frame
    return block(3, body + bytes(-len(frame) % 4), order)


def frames_of(payloads):
    return [ethernet(ipv4(payload)) for payload in payloads]


def test_sections_of_either_byte_order_follow_each_other_with_their_own_interfaces(tmp_path):
    # As `cat a.pcapng b.pcapng` makes them: the second section's interface 0
    # is raw IP with millisecond time stamps.
    first = (
        section("<")
        + interface(ETHERNET, option(9, b"\x09"))
        + b"".join(packet_block(frame, 10**18 + n) for n, frame in enumerate(frames_of(PAYLOADS[:5])))
    )
    second = (
        section(">")
        + interface(RAW, option(9, b"\x03", ">"), ">")
        + b"".join(packet_block(ipv4(payload), 5 + n, order=">") for n, payload in enumerate(PAYLOADS[5:10]))
    )
    path = tmp_path / "sections.pcapng"
    path.write_bytes(first + second + first)
    packets, times, stats = read(path)
    assert packets == PAYLOADS[:10] + PAYLOADS[:5]
    first = [10**18 + n for n in range(5)]
    assert times == first + [(5 + n) * 10**6 for n in range(5)] + first
    assert stats.damaged == 0


def test_simple_packet_blocks_use_interface_0_without_a_time(tmp_path):
    frame = ethernet(ipv4(b"simple"))
    # The second block's original length exceeds the data it holds (by more
    # than the padding): the data is cut to the block, the datagram incomplete.
    path = tmp_path / "simple.pcapng"
    path.write_bytes(
        section()
        + interface()
        + simple_block(frame)
        + simple_block(frame[:-4], original=len(frame))
        + packet_block(frame, 7)
    )
    packets, times, stats = read(path)
    assert packets == [b"simple", b"simple"]
    assert times == [0, 7000]
    assert (stats.records, stats.skipped) == (3, 1)


NO_FIT = 0
EPOCH_NS = 1_700_000_000_000_000_000


@pytest.mark.parametrize(
    "options, raw, expected",
    [
        (b"", 1_700_000_000_000_123, EPOCH_NS + 123_000),
        (option(9, b"\x09"), EPOCH_NS + 5, EPOCH_NS + 5),
        (option(9, b"\x00"), 1_700_000_000, EPOCH_NS),
        (option(9, b"\x13"), 2**64 - 1, (2**64 - 1) // 10**10),
        (option(9, bytes([0x80 | 30])), 3 << 30, 3 * 10**9),
        (option(9, bytes([0x80 | 127])) + option(14, struct.pack("<q", 5)), 2**64 - 1, 5 * 10**9),
        (option(14, struct.pack("<q", -10)) + option(9, b"\x09"), 20 * 10**9, 10 * 10**9),
        (option(14, struct.pack("<q", 2**62)), 1, NO_FIT),
        (b"", 2**63, NO_FIT),
    ],
    ids=[
        "microseconds-by-default",
        "nanoseconds",
        "seconds",
        "ten-to-the-minus-19",
        "two-to-the-minus-30",
        "two-to-the-minus-127-with-offset",
        "negative-offset",
        "offset-of-2-to-the-62-seconds",
        "too-late",
    ],
)
def test_capture_times_in_every_resolution(tmp_path, options, raw, expected):
    path = tmp_path / "times.pcapng"
    path.write_bytes(section() + interface(options=options) + packet_block(ethernet(ipv4(b"x")), raw))
    assert read(path)[1] == [expected]


# Damage -------------------------------------------------------------------


def dpkt_payloads(data):
    """The UDP payloads of an intact capture of Ethernet frames, as dpkt reads them."""
    if not data:
        return []
    file = io.BytesIO(data)
    reader = dpkt.pcapng.Reader(file) if data[:4] == b"\n\r\r\n" else dpkt.pcap.Reader(file)
    payloads = []
    for _, frame in reader:
        datagram = dpkt.ethernet.Ethernet(frame).data.data
        payloads.append(bytes(datagram.data)[: datagram.ulen - 8])
    return payloads


def set_word(record, at, value, order="<"):
    return record[:at] + struct.pack(order + "I", value) + record[at + 4 :]


def pcapng_file(payloads):
    return [section() + interface()] + [packet_block(frame, n) for n, frame in enumerate(frames_of(payloads))]


def pcap_file(payloads):
    head = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, ETHERNET)
    return [head] + [
        struct.pack("<IIII", 1_700_000_000, n, len(frame), len(frame)) + frame
        for n, frame in enumerate(frames_of(payloads))
    ]


# Each case: the records of a capture with record `at` damaged, the reason
# reported, and whether the reader finds the records after it again.
DAMAGE = {
    "block-length-2^32-1": (
        pcapng_file,
        40,
        lambda b: set_word(b, 4, 0xFFFFFFFF),
        "block length 4294967295 is not plausible",
    ),
    "block-length-0": (pcapng_file, 40, lambda b: set_word(b, 4, 0), "block length 0 is not plausible"),
    "block-length-not-a-multiple-of-4": (
        pcapng_file,
        40,
        lambda b: set_word(b, 4, len(b) + 2),
        "block length {length} is not plausible",
    ),
    "trailing-length-differs": (
        pcapng_file,
        40,
        lambda b: set_word(b, len(b) - 4, len(b) + 4),
        "block length and trailing length differ",
    ),
    "captured-length-past-its-block": (
        pcapng_file,
        40,
        lambda b: set_word(b, 20, len(b)),
        "packet data runs past the end of its block",
    ),
    "undeclared-interface": (pcapng_file, 40, lambda b: set_word(b, 8, 1), "packet on an undeclared interface"),
    "block-past-the-end": (pcapng_file, -1, lambda b: set_word(b, 4, len(b) + 4000), "the file ends inside a block"),
    "12-byte-packet-block-at-the-end": (
        pcapng_file,
        -1,
        lambda b: block(6, b""),
        "packet block of 12 bytes is too short",
    ),
    "12-byte-interface-block-at-the-end": (
        pcapng_file,
        -1,
        lambda b: block(1, b""),
        "interface block of 12 bytes is too short",
    ),
    "zero-filled-tail": (pcapng_file, -1, lambda b: bytes(1 << 20), "block length 0 is not plausible"),
    "record-length-2^32-1": (
        pcap_file,
        40,
        lambda b: set_word(b, 8, 0xFFFFFFFF),
        "record length 4294967295 is not plausible",
    ),
    "record-past-the-end": (pcap_file, -1, lambda b: set_word(b, 8, len(b) + 4000), "the file ends inside a record"),
    "zero-filled-pcap-tail": (pcap_file, -1, lambda b: bytes(1 << 20), "zero bytes where a record should start"),
}


@pytest.mark.parametrize("case", list(DAMAGE), ids=list(DAMAGE))
@pytest.mark.parametrize("chunk_size", [4096, 8 << 20], ids=["small-chunks", "one-chunk"])
def test_damage_stops_after_the_packets_before_it_or_is_skipped_with_keep_going(tmp_path, case, chunk_size):
    make, at, damage, reason = DAMAGE[case]
    records = make(PAYLOADS[:80])
    at = at if at >= 0 else len(records) - 1
    if at == len(records) - 1 and case.endswith(("at-the-end", "tail")):
        records.append(damage(records[at]))
        at += 1
    else:
        records[at] = damage(records[at])
    path = tmp_path / "damaged"
    path.write_bytes(b"".join(records))
    before = dpkt_payloads(b"".join(records[:at]))
    after = dpkt_payloads(b"".join(records[:at] + records[at + 1 :]))

    packets, error = collect_until_error(path, chunk_size=chunk_size)
    assert packets == before
    assert (error.offset, error.reason) == (len(b"".join(records[:at])), reason.format(length=len(records[at]) + 2))

    packets, _, stats = read(path, keep_going=True, chunk_size=chunk_size)
    assert packets == after
    assert (stats.damaged, stats.damaged_bytes) == (1, len(records[at]))
    assert stats.errors == [f"offset {error.offset}: {error.reason}"]


def test_a_capture_cut_at_any_byte_ends_with_the_packets_before_the_cut_record(tmp_path):
    for make in (pcapng_file, pcap_file):
        records = make(PAYLOADS[:4])
        data = b"".join(records)
        ends = [len(b"".join(records[: n + 1])) for n in range(len(records))]
        # The pcapng file's first record is its section header and interface blocks.
        boundaries = set(ends) | ({28} if make is pcapng_file else set())
        path = tmp_path / "cut"
        for cut in range(1, len(data)):
            path.write_bytes(data[:cut])
            whole = sum(end <= cut for end in ends[1:])
            reader = CaptureReader(path, chunk_size=64)
            kept = _engine.PacketList()
            if cut in boundaries:
                while reader.read_into(kept):
                    pass
            else:
                # Inside the file's headers, or inside a packet record.
                with pytest.raises(CaptureError, match=r"not a pcap|the file ends inside") as error:
                    while reader.read_into(kept):
                        pass
                assert error.value.offset == (
                    ends[whole] if cut > ends[0] else 0 if make is pcap_file or cut < 28 else 28
                )
            assert [packet for packet, _, _ in kept.take()] == PAYLOADS[:whole], (make.__name__, cut)


@pytest.mark.parametrize("chunk_size", [4096, 8 << 20], ids=["small-chunks", "one-chunk"])
def test_a_truncated_capture_names_the_offset_and_keeps_the_packets_before(pcapng, chunk_size):
    data = pcapng.read_bytes()
    pcapng.write_bytes(data[:-10])
    packets, error = collect_until_error(pcapng, chunk_size=chunk_size)
    assert packets == PAYLOADS[:-1]
    assert error.path == str(pcapng)
    assert error.offset == len(data) - (32 + 42 + len(PAYLOADS[-1]) + (-(42 + len(PAYLOADS[-1])) % 4))
    assert str(error).startswith(f"{pcapng}: offset {error.offset}: the file ends inside a block")


def test_a_record_cut_one_byte_past_a_read_chunk_is_reported_where_it_starts(tmp_path):
    records = pcapng_file(PAYLOADS)
    data = b"".join(records)
    ends = [len(b"".join(records[: n + 1])) for n in range(len(records))]
    last = max(end for end in ends if end <= 4096)
    path = tmp_path / "cut.pcapng"
    path.write_bytes(data[:4097])
    packets, error = collect_until_error(path, chunk_size=4096)
    assert error.offset == last
    assert packets == dpkt_payloads(data[:last])


def test_damage_texts_are_bounded_and_the_rest_counted(tmp_path):
    records = pcapng_file(PAYLOADS[:150])
    path = tmp_path / "many.pcapng"
    path.write_bytes(records[0] + b"".join(set_word(record, 8, 3) for record in records[1:]))
    packets, _, stats = read(path, keep_going=True)
    assert packets == []
    assert (stats.damaged, len(stats.errors), stats.errors_omitted) == (150, 100, 50)


def test_unknown_blocks_are_passed_over(tmp_path):
    records = pcapng_file(PAYLOADS[:10])
    path = tmp_path / "unknown.pcapng"
    path.write_bytes(b"".join(records[:5]) + block(0x0B0B, bytes(20)) + b"".join(records[5:]))
    packets, _, stats = read(path)
    assert packets == PAYLOADS[:10]
    assert stats.damaged == 0


def test_a_sparse_tail_is_passed_over_with_keep_going(tmp_path):
    path = tmp_path / "sparse.pcapng"
    data = b"".join(pcapng_file(PAYLOADS[:10]))
    path.write_bytes(data)
    os.truncate(path, len(data) + (256 << 20))
    packets, _, stats = read(path, keep_going=True)
    assert packets == PAYLOADS[:10]
    assert (stats.damaged, stats.damaged_bytes) == (1, 256 << 20)


# Payloads that hold what looks like a record: an empty pcapng packet block
# (4-byte aligned in the file after the 2 bytes) and a pcap record header.
# The reader must follow the records from one to the next and pass over them.
DECOYS = [
    b"\0\0"
    + struct.pack("<8I", 6, 32, 0, 0, n, 0, 0, 32)
    + struct.pack("<4I", n, 0, 4 + n % 3, 4 + n % 3)
    + bytes([n % 256]) * (n % 9)
    for n in range(400)
]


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


def test_a_file_that_is_no_capture_is_refused(tmp_path):
    path = tmp_path / "notes.txt"
    path.write_text("not a capture")
    with pytest.raises(CaptureError, match="offset 0: not a pcap or pcapng file"):
        list(CaptureReader(path).packets())


@pytest.mark.parametrize("kind, error", [("missing", FileNotFoundError), ("directory", IsADirectoryError)])
def test_a_missing_file_or_a_directory_is_refused_at_once(tmp_path, kind, error):
    path = tmp_path / "capture.pcapng"
    if kind == "directory":
        path.mkdir()
    with pytest.raises(error, match=str(path)):
        CaptureReader(path)


# Pipes --------------------------------------------------------------------


def test_a_fifo_is_decoded_as_it_is_written(tmp_path, pcapng):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    data = pcapng.read_bytes()
    # The first half arrives, then the writer waits until the reader has
    # handed out what it got: the reader must not wait for the end.
    half = len(data) // 2
    first_seen = threading.Event()
    waited = []

    def write():
        with open(fifo, "wb", buffering=0) as pipe:
            pipe.write(data[:half])
            waited.append(first_seen.wait(60))
            for at in range(half, len(data), 1000):
                pipe.write(data[at : at + 1000])

    writer = threading.Thread(target=write)
    writer.start()
    try:
        reader = CaptureReader(fifo, chunk_size=4096)
        assert reader.size is None
        packets = []
        for packet, _, _ in reader.packets():
            packets.append(packet)
            first_seen.set()
    finally:
        first_seen.set()
        writer.join()
    assert packets == PAYLOADS
    assert waited == [True]


def test_standard_input_is_read_through_a_pipe(pcapng):
    script = (
        "from kvar_stream.capture import CaptureReader\n"
        "reader = CaptureReader('-')\n"
        "print(len(list(reader.packets())), reader.size, reader.position)\n"
    )
    with open(pcapng, "rb") as capture:
        cat = subprocess.Popen(["cat"], stdin=capture, stdout=subprocess.PIPE)
        result = subprocess.run(
            [sys.executable, "-c", script], stdin=cat.stdout, capture_output=True, text=True, timeout=120
        )
        cat.stdout.close()
        cat.wait()
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["300", "None", str(pcapng.stat().st_size)]


def test_ctrl_c_ends_the_wait_for_a_quiet_pipe(tmp_path, pcapng):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    # Python leaves SIGINT ignored when the process that started it did (a
    # shell's background job): Ctrl-C's own handler, whatever the parent's.
    script = (
        "import signal, sys\n"
        "signal.signal(signal.SIGINT, signal.default_int_handler)\n"
        "from kvar_stream.capture import CaptureReader\n"
        "for packet, _, _ in CaptureReader(sys.argv[1]).packets():\n"
        "    print(len(packet), flush=True)\n"
    )
    reader = subprocess.Popen(
        [sys.executable, "-c", script, str(fifo)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    data = pcapng.read_bytes()
    with open(fifo, "wb", buffering=0) as pipe:
        # The headers and the first packet block, then nothing more.
        pipe.write(data[: 28 + 32 + 76])
        assert reader.stdout.readline() == "1\n"
        reader.send_signal(signal.SIGINT)
        _, stderr = reader.communicate(timeout=60)
    assert "KeyboardInterrupt" in stderr
