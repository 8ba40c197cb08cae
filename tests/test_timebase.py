"""Unwrapping device time and sequence numbers, and the loss report, row by
row and across the tables a stream is flushed into."""

import numpy as np
import pyarrow as pa
import pytest
from packets import data_packet, identifier_packet, set_hash

from kvar_stream import DeviceDecoder, Duration, PacketBatch, ParameterMap
from kvar_stream.mapfile import Parameter

MAP = ParameterMap((Parameter(1, "value", "u8"),), tick=Duration.parse("1 ms"))
IDENTIFIER = set_hash([1])


def run(rows, split=None, capture=False):
    """rows: (sequence, timestamp) pairs of one set in arrival order, fed in
    two batches at split, with the tables flushed in between; with capture,
    the rows arrive one second apart."""
    decoder = DeviceDecoder(MAP, window=8)
    packets = [identifier_packet([(1, 1)])] + [
        data_packet(IDENTIFIER, timestamp % 2**32, sequence % 2**16, b"\0") for sequence, timestamp in rows
    ]
    times = (np.arange(len(packets), dtype=np.int64) * 10**9 + 10**12) if capture else None
    split = len(rows) if split is None else split
    tables = []
    for part in (slice(0, split + 1), slice(split + 1, None)):
        decoder.decode(PacketBatch.from_packets(packets[part], None if times is None else times[part]))
        tables += [piece.table for piece in decoder.collect(everything=True)]
    table = pa.concat_tables(tables)
    report = decoder.summary().sets[0].losses
    return (
        table.column("__device_time").to_pylist(),
        table.column("__sequence").to_pylist(),
        table.column("__epoch").to_pylist(),
        report,
    )


NEAR_WRAP = 2**32 - 20


@pytest.mark.parametrize("split", [None, 1, 3], ids=["one-batch", "split-1", "split-3"])
def test_clock_and_sequence_wraps_are_unwrapped(split):
    rows = [(65534, NEAR_WRAP), (65535, NEAR_WRAP + 10), (0, NEAR_WRAP + 20), (1, NEAR_WRAP + 30)]
    time, sequence, epoch, report = run(rows, split)
    assert time == [NEAR_WRAP, NEAR_WRAP + 10, NEAR_WRAP + 20, NEAR_WRAP + 30]
    assert sequence == [65534, 65535, 65536, 65537]
    assert epoch == [0, 0, 0, 0]
    assert (report.clock_wraps, report.sequence_wraps, report.lost, report.resets) == (1, 1, 0, 0)


def test_a_late_packet_from_before_the_wrap_stays_before_it():
    rows = [(1, NEAR_WRAP + 10), (3, NEAR_WRAP + 30), (2, NEAR_WRAP + 20), (4, NEAR_WRAP + 40)]
    time, sequence, _, report = run(rows)
    assert time == [NEAR_WRAP + 10, NEAR_WRAP + 30, NEAR_WRAP + 20, NEAR_WRAP + 40]
    assert sequence == [1, 3, 2, 4]
    assert (report.reordered, report.lost, report.duplicates, report.resets) == (1, 0, 0, 0)


@pytest.mark.parametrize(
    "rows, expected",
    [
        (
            [(0, 0), (1, 10), (4, 40), (5, 50), (7, 70)],
            dict(expected=8, received=5, lost=3, gaps=2, duplicates=0, reordered=0),
        ),
        (
            [(0, 0), (1, 10), (1, 10), (2, 20), (1, 10)],
            dict(expected=3, received=5, lost=0, gaps=0, duplicates=2, reordered=0),
        ),
        (
            [(0, 0), (2, 20), (1, 10), (5, 50), (3, 30), (4, 40)],
            dict(expected=6, received=6, lost=0, gaps=0, duplicates=0, reordered=3),
        ),
    ],
    ids=["gaps", "duplicates", "reordering"],
)
@pytest.mark.parametrize("split", [None, 2], ids=["one-batch", "two-batches"])
def test_the_loss_report(rows, expected, split):
    report = run(rows, split)[3]
    assert {key: getattr(report, key) for key in expected} == expected


# Forty packets, then the device restarts: both counters begin at 0 again.
BEFORE_RESET = [(n, 1000 + 10 * n) for n in range(40)]
AFTER_RESET = [(n, 10 * n) for n in range(5)]


@pytest.mark.parametrize("split", [None, 40, 41], ids=["one-batch", "at-reset", "after-reset"])
def test_a_reset_starts_a_new_epoch(split):
    time, sequence, epoch, report = run(BEFORE_RESET + AFTER_RESET, split)
    assert epoch == [0] * 40 + [1] * 5
    assert time[40:] == [0, 10, 20, 30, 40]
    assert sequence[40:] == [0, 1, 2, 3, 4]
    assert (report.resets, report.lost, report.duplicates, report.reordered) == (1, 0, 0, 0)
    assert report.expected == 45


def test_an_early_reset_is_told_from_reordering_by_the_capture_clock():
    # A set sent once a second: 5 packets, then a restart.
    rows = [(n, 1000 * n) for n in range(5)] + [(0, 0), (1, 1000)]
    assert run(rows)[3].resets == 0  # within the window, without capture times: late packets
    assert run(rows, capture=True)[3].resets == 1


def test_a_restart_after_missing_packets_counts_from_zero():
    # The device restarted after sending 0..9; only 3..9 and then 2.. of the new run arrived.
    rows = [(n, 1000 * n) for n in range(3, 10)] + [(n, 10 * n) for n in range(2, 6)]
    report = run(rows, capture=True)[3]
    assert (report.resets, report.expected, report.lost, report.gaps) == (1, 7 + 6, 2, 1)


def one_khz(count, start=0):
    """(sequence, timestamp, capture ms) of a set sent every tick of 1 ms, on time."""
    return [(n, n, n) for n in range(start, start + count)]


# (sequence, timestamp, capture ms or None): a device whose clock ticks in ms.
STEPS_BACK = {
    # The case: packet 2000 arrives again, 100 ms (100 numbers) late.
    "late-duplicate": (
        one_khz(2100) + [(2000, 2000, 2100)] + one_khz(900, 2100),
        dict(resets=0, duplicates=1, reordered=0, lost=0),
    ),
    "late-packet": (
        [row for row in one_khz(1600) if row[0] != 1500] + [(1500, 1500, 1600)] + one_khz(1400, 1600),
        dict(resets=0, duplicates=0, reordered=1, lost=0),
    ),
    # Restarted after 3 s: both counters begin anew.
    "restart": (
        one_khz(3000) + [(n, n, 3500 + n) for n in range(100)],
        dict(resets=1, duplicates=0, reordered=0, lost=0),
    ),
    # Two packets a second: the restart steps back less than any window.
    "restart-of-a-slow-set": (
        [(n, 500 * n, 500 * n) for n in range(16)] + [(n, 500 * n, 8200 + 500 * n) for n in range(9)],
        dict(resets=1, duplicates=0, reordered=0, lost=0),
    ),
    # Held up on its way for longer than any network holds a packet.
    "older-than-the-maximum-delay": (
        one_khz(5000) + [(1000, 1000, 5000)],
        dict(resets=1),
    ),
    "clock-forward-sequence-back": (
        one_khz(3000) + [(10, 3001, 3001)],
        dict(resets=1),
    ),
    # Without capture times only the counters tell: beyond the window, a restart.
    "no-capture-times": (
        [(s, t, None) for s, t, _ in one_khz(2100) + [(2000, 2000, 0)] + one_khz(900, 2100)],
        dict(resets=1),
    ),
}


@pytest.mark.parametrize("tick", ["1 ms", None], ids=["tick-in-map", "tick-from-capture"])
@pytest.mark.parametrize("rows, expected", list(STEPS_BACK.values()), ids=list(STEPS_BACK))
def test_a_step_back_is_a_restart_only_where_the_device_clock_began_anew(rows, expected, tick):
    parameter_map = ParameterMap((Parameter(1, "value", "u8"),), tick=Duration.parse(tick) if tick else None)
    decoder = DeviceDecoder(parameter_map)
    packets = [identifier_packet([(1, 1)])] + [data_packet(IDENTIFIER, t, s, b"\0") for s, t, _ in rows]
    times = None
    if rows[0][2] is not None:
        times = np.array([10**12] + [10**12 + capture * 10**6 for _, _, capture in rows], np.int64)
    decoder.decode(PacketBatch.from_packets(packets, times))
    epochs = pa.concat_tables(piece.table for piece in decoder.collect(everything=True)).column("__epoch")
    report = decoder.summary().sets[0].losses
    assert {key: getattr(report, key) for key in expected} == expected
    assert epochs.to_pylist()[-1] == expected["resets"]
