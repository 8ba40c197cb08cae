"""The exit status of a run and, with a partial success, the one line on
standard error that says why (printed with --quiet too): the packets the
decoder refused, the damage in the capture, what a live link lost, the
leftovers of earlier runs that could not be recovered."""

from __future__ import annotations

from typing import TYPE_CHECKING

from .common import EXIT_OK, EXIT_PARTIAL, say

if TYPE_CHECKING:
    from ...recovery import Recovery
    from ...summary import Counters, Summary

#: The counters that count packets the decoder refused, with their short names.
ERROR_COUNTERS = (
    ("identifier_decoding_errors", "identifier"),
    ("data_decoding_errors", "data"),
    ("event_decoding_errors", "event"),
    ("other_errors", "other"),
)


def plural(count: int, noun: str) -> str:
    return f"{count} {noun}" if count == 1 else f"{count} {noun}s"


def undecoded(counters: Counters) -> str | None:
    """ "11 packets could not be decoded (3 identifier, 6 data, 2 other)", or None."""
    counts = [(getattr(counters, name), label) for name, label in ERROR_COUNTERS]
    total = sum(count for count, _ in counts)
    if not total:
        return None
    kinds = ", ".join(f"{count} {label}" for count, label in counts if count)
    return f"{plural(total, 'packet')} could not be decoded ({kinds})"


def refused(summary: Summary) -> str | None:
    """ "120 packets were refused: more senders than the decoder keeps", or None."""
    count = summary.refused_packets
    if not count:
        return None
    return (
        f"{plural(count, 'packet')} {'was' if count == 1 else 'were'} refused: they came from more senders "
        "than the decoder keeps (those that sent no valid data are let go for new ones)"
    )


def leftover_troubles(recovery: Recovery) -> list[str]:
    """The leftovers of earlier runs set aside, and the files that could not
    be written from theirs, one clause each."""
    from .errors import describe_os_error

    troubles = []
    if recovery.set_aside:
        count = len(recovery.set_aside)
        troubles.append(
            f"{plural(count, 'leftover segment')} could not be read and {'was' if count == 1 else 'were'} set aside "
            f"({', '.join(map(str, recovery.set_aside[:3]))}{', ...' if count > 3 else ''})"
        )
    troubles += [describe_os_error(error) for error in recovery.failed]
    return troubles


def capture_troubles(summary: Summary, capture_error: Exception | None) -> list[str]:
    """What went wrong reading and decoding a capture, one clause each."""
    troubles = []
    capture = summary.capture
    if capture_error is not None:
        troubles.append(f"{capture_error}; the packets before it were decoded")
    if capture is not None and capture.damaged:
        first = capture.errors[0] if capture.errors else None
        troubles.append(
            f"{plural(capture.damaged, 'damaged part')} of the capture skipped"
            + (f", the first at {first}" if first else "")
        )
    troubles += [line for line in (refused(summary), undecoded(summary.counters)) if line is not None]
    return troubles


def other_traffic(summary: Summary, port: int | None) -> str | None:
    """A hint when datagrams that are not packets of the protocol were read
    from a capture without --port: most often other UDP traffic."""
    counters = summary.counters
    strangers = counters.received_other_packets + counters.other_errors
    if port is not None or not strangers:
        return None
    return (
        f"{plural(strangers, 'datagram')} of the capture {'was' if strangers == 1 else 'were'} not packets "
        "of this protocol (other UDP traffic?): --port PORT reads only the device's"
    )


def finish(partial: bool, troubles: list[str], summary_path: str | None = None) -> int:
    """Prints the one line of a partial success and returns the exit status."""
    if not partial:
        return EXIT_OK
    reason = "; ".join(troubles) or "the input was not read and decoded completely"
    see = f"; see {summary_path}" if summary_path else ""
    say(reason + see, "[yellow]partial success:[/]")
    return EXIT_PARTIAL
