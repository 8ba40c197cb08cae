"""COBS framing of packet streams over byte links."""

import random

import pytest
from packets import data_packet, identifier_packet

from kvar_stream import _engine
from kvar_stream.framing import MAX_FRAME, CobsDeframer, CobsFile, encode_frames

PACKETS = [
    identifier_packet([(1, 4), (2, 2)]),
    data_packet(0x9B85, 1000, 0, bytes(6)),
    data_packet(0x9B85, 1001, 1, b"\x01\x00\x00\x00\xff\x00"),
    bytes(300),
]


@pytest.mark.parametrize("chunk", [1, 7, 1 << 20], ids=["byte-by-byte", "odd-pieces", "whole"])
def test_packets_with_zero_bytes_survive_framing_in_any_pieces(chunk):
    stream = encode_frames(PACKETS)
    assert stream.count(0) == len(PACKETS)
    deframer = CobsDeframer()
    packets = [packet for at in range(0, len(stream), chunk) for packet in deframer.feed(stream[at : at + chunk])]
    assert packets == PACKETS
    assert (deframer.stats.frames, deframer.stats.corrupt, deframer.unfinished) == (len(PACKETS), 0, 0)


@pytest.mark.parametrize(
    "damage, corrupt, empty",
    [
        (b"\x07\x01\x02\x00", 1, 0),  # a length code pointing past the frame's end
        (b"\x00\x00", 0, 2),  # resynchronisation zeros
        (b"\x05\x01\x00\x03\x01\x00", 2, 0),  # a frame cut short, then the end of another
    ],
    ids=["bad-length-code", "empty-frames", "cut-frame"],
)
def test_damage_is_counted_and_decoding_resumes_at_the_next_delimiter(damage, corrupt, empty):
    stream = encode_frames(PACKETS[:2]) + damage + encode_frames(PACKETS[2:])
    deframer = CobsDeframer()
    assert deframer.feed(stream) == PACKETS
    assert (deframer.stats.corrupt, deframer.stats.empty) == (corrupt, empty)


def reference_encoding(packet):
    """COBS as its description reads: the runs between zeros, each after a
    code of its length + 1; a run of 254 bytes takes code 0xFF and implies
    no zero, so that a longer run goes on in the next group."""
    runs = packet.split(b"\0")
    out = bytearray()
    for number, run in enumerate(runs):
        while len(run) > 254 or (len(run) == 254 and number < len(runs) - 1):
            out += b"\xff" + run[:254]
            run = run[254:]
        out += bytes([len(run) + 1]) + run
    return bytes(out) + b"\0"


_noise = random.Random(3)
EDGES = [
    b"",
    b"\0",
    b"\0\0",
    b"\x01" * 253,
    b"\x01" * 254,
    b"\x01" * 255,
    b"\x01" * 254 + b"\0",
    b"\x01" * 508,
    b"\0" + b"\x02" * 600 + b"\0",
    bytes(_noise.choice([0, 1, 255]) for _ in range(3000)),
]


@pytest.mark.parametrize(
    "packet",
    EDGES,
    ids=[
        "empty",
        "zero",
        "two-zeros",
        "253",
        "254",
        "255",
        "254-then-zero",
        "two-full-runs",
        "long-run-between-zeros",
        "noise",
    ],
)
def test_frames_are_cobs_as_described_and_decode_back(packet):
    frame = encode_frames([packet])
    assert frame == reference_encoding(packet)
    assert CobsDeframer().feed(frame) == [packet]


def test_packets_go_to_a_sink_with_their_capture_time():
    deframer, sink = CobsDeframer(), _engine.PacketList()
    deframer.feed_into(encode_frames(PACKETS[:2]), sink, capture_ns=123)
    assert sink.take() == [(PACKETS[0], 123, ""), (PACKETS[1], 123, "")]


def test_a_recorded_stream_file_is_read_to_its_end(tmp_path):
    path = tmp_path / "stream.cobs"
    path.write_bytes(encode_frames(PACKETS * 100) + b"\x07\x01\x02\x00" + encode_frames(PACKETS) + b"\x03\x01")
    with CobsFile(path, chunk_size=100) as stream:
        assert list(stream.packets()) == PACKETS * 101
        assert (stream.stats.frames, stream.stats.corrupt, stream.unfinished) == (404, 1, 2)
        assert stream.position == stream.size == path.stat().st_size


def test_noise_without_delimiters_does_not_grow_without_bound():
    deframer = CobsDeframer()
    assert deframer.feed(b"\x01" * (MAX_FRAME + 1)) == []
    assert (deframer.unfinished, deframer.stats.corrupt) == (0, 1)
    assert deframer.feed(encode_frames(PACKETS[:1])) == PACKETS[:1]
