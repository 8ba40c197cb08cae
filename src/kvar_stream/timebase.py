"""Device time and sequence numbers of one parameter set, unwrapped, and the
loss report built from them.

A device's 32-bit clock and 16-bit sequence counter wrap, packets get lost,
duplicated or reordered on the way, and a device that restarts begins both
counters anew. Every row is compared with the row before it, using the
signed difference of the raw values (so a late packet from before a wrap is
placed before it, not 2**32 ticks later):

- the sequence number steps forward (by 1, or more after a gap) and the clock
  does not go back: normal;
- the sequence number steps back by at most ``window`` and the clock does not
  go forward: a late packet (reordered, or a duplicate if its number was seen),
  unless capture times and the tick show that it would have been held up for
  longer than ``max_delay``: a device that restarts begins both counters at
  0 again, so only the capture clock tells its first packets from very late
  ones;
- the same sequence number and the same time: a duplicate;
- anything else (the sequence number steps back further, or the counters
  disagree about the direction): the device was reset. Device time and
  sequence numbers then restart from the raw values, and ``epoch`` counts up.

Without capture times, a reset within the first ``window`` packets after the
previous one cannot be told from reordering and is taken for it.
"""

from __future__ import annotations

from dataclasses import asdict, dataclass, field

import numpy as np

DEFAULT_WINDOW = 64
DEFAULT_MAX_DELAY_NS = 2 * 10**9


@dataclass
class LossReport:
    """Counts over one set's data packets."""

    #: Data packets the device sent, judged from the sequence numbers: for
    #: each run between resets, from its lowest to its highest number (from 0
    #: after a reset, since a restarted device counts from 0).
    expected: int = 0
    #: Data packets decoded (duplicates included).
    received: int = 0
    lost: int = 0
    #: Runs of consecutive lost packets.
    gaps: int = 0
    duplicates: int = 0
    #: Packets that arrived after a packet with a higher sequence number.
    reordered: int = 0
    resets: int = 0
    clock_wraps: int = 0
    sequence_wraps: int = 0

    def as_dict(self) -> dict[str, int]:
        return asdict(self)


@dataclass
class _Run:
    """Sequence numbers received since the last reset, as closed intervals."""

    from_zero: bool
    starts: np.ndarray = field(default_factory=lambda: np.zeros(0, np.int64))
    ends: np.ndarray = field(default_factory=lambda: np.zeros(0, np.int64))
    highest: int | None = None

    def received(self, values: np.ndarray) -> np.ndarray:
        """Which of these values were received before."""
        if not len(self.starts):
            return np.zeros(len(values), bool)
        at = np.searchsorted(self.starts, values, side="right") - 1
        return (at >= 0) & (values <= self.ends[np.maximum(at, 0)])

    def add(self, values: np.ndarray, ascending: bool = False) -> None:
        """Adds the values; ascending tells that they increase strictly and
        start above every value so far (the usual case), which spares sorting."""
        unique = values if ascending else np.unique(values)
        breaks = np.flatnonzero(np.diff(unique) != 1)
        starts = np.concatenate([self.starts, unique[np.concatenate([[0], breaks + 1])]])
        ends = np.concatenate([self.ends, unique[np.concatenate([breaks, [len(unique) - 1]])]])
        if not ascending:
            order = np.argsort(starts, kind="stable")
            starts, ends = starts[order], ends[order]
        # Merge overlapping and adjacent intervals.
        reach = np.maximum.accumulate(ends)
        new = np.concatenate([[True], starts[1:] > reach[:-1] + 1])
        self.starts = starts[new]
        self.ends = np.maximum.reduceat(ends, np.flatnonzero(new))

    @property
    def distinct(self) -> int:
        return int((self.ends - self.starts + 1).sum())

    def expected(self) -> int:
        if not len(self.starts):
            return 0
        low = 0 if self.from_zero else int(self.starts[0])
        return int(self.ends[-1]) - low + 1

    def gaps(self) -> int:
        gaps = len(self.starts) - 1
        return gaps + 1 if self.from_zero and len(self.starts) and self.starts[0] > 0 else max(gaps, 0)


@dataclass
class Unwrapped:
    """Per row of a batch: device time in ticks, sequence number and epoch."""

    device_time: np.ndarray
    sequence: np.ndarray
    epoch: np.ndarray


class SetTimeline:
    """Follows one set's rows batch by batch, in arrival order."""

    def __init__(self, window: int = DEFAULT_WINDOW, tick_ns: float | None = None,
                 max_delay_ns: int = DEFAULT_MAX_DELAY_NS) -> None:
        self.window = window
        self.tick_ns = tick_ns
        self.max_delay_ns = max_delay_ns
        self._last_capture = 0
        self.report = LossReport()
        self._last: tuple[int, int, int, int, int] | None = None  # raw ts, raw seq, time, seq, epoch
        self._run: _Run | None = None
        self._closed = LossReport()

    def update(self, timestamps: np.ndarray, sequences: np.ndarray, capture_ns: np.ndarray | None = None
               ) -> Unwrapped:
        """Unwraps the next rows; capture_ns (0 where unknown) helps tell resets from late packets."""
        count = len(timestamps)
        raw_time = timestamps.astype(np.int64)
        raw_sequence = sequences.astype(np.int64)
        if self._last is None:
            previous_time, previous_sequence = raw_time[:1], raw_sequence[:1]
            carry_time, carry_sequence, epoch0 = (int(raw_time[0]), int(raw_sequence[0]), 0) if count else (0, 0, 0)
            first_is_new = True
        else:
            last = self._last
            previous_time, previous_sequence = np.array([last[0]]), np.array([last[1]])
            carry_time, carry_sequence, epoch0 = last[2], last[3], last[4]
            first_is_new = False
        if count == 0:
            return Unwrapped(np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros(0, np.uint32))
        before_time = np.concatenate([previous_time, raw_time[:-1]])
        before_sequence = np.concatenate([previous_sequence, raw_sequence[:-1]])
        step_time = ((raw_time - before_time + 2**31) & 0xFFFFFFFF) - 2**31
        step_sequence = ((raw_sequence - before_sequence + 2**15) & 0xFFFF) - 2**15
        before_capture = None
        if capture_ns is not None and self.tick_ns is not None:
            before_capture = np.concatenate([[self._last_capture], capture_ns[:-1]])
            self._last_capture = int(capture_ns[-1])

        steps = slice(1 if first_is_new else 0, None)
        if bool((step_sequence[steps] > 0).all()) and bool((step_time[steps] >= 0).all()):
            # Every row moves both counters forward (the usual batch): no
            # reset, nothing late, and the wraps are the multiples of 2**32
            # and 2**16 passed.
            device_time = carry_time + np.cumsum(step_time)
            sequence = carry_sequence + np.cumsum(step_sequence)
            self.report.clock_wraps += int(device_time[-1]) // 2**32 - carry_time // 2**32
            self.report.sequence_wraps += int(sequence[-1]) // 2**16 - carry_sequence // 2**16
            self._count(sequence, np.zeros(count, bool))
            self._last = (int(raw_time[-1]), int(raw_sequence[-1]), int(device_time[-1]), int(sequence[-1]), epoch0)
            return Unwrapped(device_time, sequence, np.full(count, epoch0, np.uint32))

        reset = ((step_sequence < -self.window) | ((step_sequence >= 0) & (step_time < 0))
                 | ((step_sequence == 0) & (step_time != 0)) | ((step_sequence < 0) & (step_time > 0)))
        if capture_ns is not None and before_capture is not None and self.tick_ns is not None:
            known = (capture_ns != 0) & (before_capture != 0)
            held_up = (capture_ns - before_capture) - step_time * self.tick_ns
            reset |= known & (step_sequence < 0) & (held_up > self.max_delay_ns)
        if first_is_new:
            reset[0] = False
        epoch = epoch0 + np.cumsum(reset)
        device_time = _restarting_sum(step_time, raw_time, reset, carry_time, first_is_new)
        sequence = _restarting_sum(step_sequence, raw_sequence, reset, carry_sequence, first_is_new)

        forward = ~reset
        if not first_is_new or count > 1:
            forward_rows = forward.copy()
            if first_is_new:
                forward_rows[0] = False
            self.report.clock_wraps += int(np.count_nonzero(forward_rows & (step_time > 0) & (raw_time < before_time)))
            self.report.sequence_wraps += int(np.count_nonzero(
                forward_rows & (step_sequence > 0) & (raw_sequence < before_sequence)))
        self._count(sequence, reset)
        self._last = (int(raw_time[-1]), int(raw_sequence[-1]), int(device_time[-1]), int(sequence[-1]),
                      int(epoch[-1]))
        return Unwrapped(device_time, sequence, epoch.astype(np.uint32))

    def _count(self, sequence: np.ndarray, reset: np.ndarray) -> None:
        self.report.received += len(sequence)
        self.report.resets += int(np.count_nonzero(reset))
        boundaries = np.concatenate([[0], np.flatnonzero(reset), [len(sequence)]])
        for start, stop in zip(boundaries[:-1], boundaries[1:]):
            if start == stop:
                continue
            if self._run is None or reset[start]:
                self._close_run()
                self._run = _Run(from_zero=bool(reset[start]))
            run = self._run
            values = sequence[start:stop]
            if (run.highest is None or values[0] > run.highest) and bool((np.diff(values) > 0).all()):
                # In order and no number seen twice: nothing to count.
                run.highest = int(values[-1])
                run.add(values, ascending=True)
                continue
            seen_before = run.received(values)
            order = np.argsort(values, kind="stable")
            repeated = np.zeros(len(values), bool)
            repeated[order[1:]] = values[order[1:]] == values[order[:-1]]
            duplicate = seen_before | repeated
            highest = np.maximum.accumulate(values)
            before = np.concatenate([[run.highest if run.highest is not None else values[0]], highest[:-1]])
            self.report.duplicates += int(np.count_nonzero(duplicate))
            self.report.reordered += int(np.count_nonzero(~duplicate & (values < before)))
            run.highest = int(max(highest[-1], run.highest if run.highest is not None else highest[-1]))
            run.add(values)

    def _close_run(self) -> None:
        if self._run is not None:
            self._closed.expected += self._run.expected()
            self._closed.lost += self._run.expected() - self._run.distinct
            self._closed.gaps += self._run.gaps()
        self._run = None

    def loss_report(self) -> LossReport:
        """The counts so far."""
        report = LossReport(**self.report.as_dict())
        report.expected = self._closed.expected
        report.lost = self._closed.lost
        report.gaps = self._closed.gaps
        if self._run is not None:
            report.expected += self._run.expected()
            report.lost += self._run.expected() - self._run.distinct
            report.gaps += self._run.gaps()
        return report


def _restarting_sum(step: np.ndarray, raw: np.ndarray, reset: np.ndarray, carry: int, first_is_new: bool
                    ) -> np.ndarray:
    """The running sum of step, starting from carry, that restarts at the raw
    value on every reset row."""
    values = np.where(reset, raw, step)
    if first_is_new:
        values[0] = raw[0]
    else:
        values[0] = raw[0] if reset[0] else carry + step[0]
    total = np.cumsum(values)
    starts = reset.copy()
    starts[0] = True
    # Subtract, on every row, what the sum held before its run started.
    before = (total - values)[starts]
    return total - before[np.cumsum(starts) - 1]
