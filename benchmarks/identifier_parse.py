"""How long one hostile 1 MiB identifier packet holds up the decoder.

A packet of N items used to cost O(N^2) (every item scanned the items before it
and rehashed all of them). Prints the time to parse or refuse such packets,
beside the time to merely copy 1 MiB for scale.
"""

import ctypes
import random
import sys
import time
from pathlib import Path

sys.path[:0] = [str(Path(__file__).resolve().parents[1] / name) for name in ("tests", "examples")]

from packets import identifier_packet  # noqa: E402

import kvar_stream_cpp as kvar  # noqa: E402
from kvar_stream.device import buffer, lib  # noqa: E402

ITEMS = (1024 * 1024 - 8) // 6


def best_of(function, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def parse(packet):
    raw = buffer(packet)

    def run():
        record = lib.stream_packet_parse_identifier(raw, len(raw))
        lib.stream_parameter_set_destroy(record)

    return run


def main():
    distinct = identifier_packet([(index, 0) for index in range(ITEMS)])
    # Ascending indices are the common case that a parser may answer in one
    # pass; a hostile sender shuffles them.
    order = list(range(ITEMS))
    random.Random(1).shuffle(order)
    shuffled = identifier_packet([(index, 0) for index in order])
    repeated_last = identifier_packet([(index, 0) for index in range(ITEMS - 1)] + [(0, 0)])
    wrong_hash = identifier_packet([(index, 0) for index in range(ITEMS)], identifier=0)
    copy_source, copy_target = buffer(distinct), buffer(len(distinct))
    copy = best_of(lambda: ctypes.memmove(copy_target, copy_source, len(distinct)))
    print(f"identifier packet of {len(distinct)} bytes, {ITEMS} items; copying it takes {copy * 1e3:.3f} ms")
    for label, packet in [
        ("valid, parsed", distinct),
        ("valid, shuffled, parsed", shuffled),
        ("repeated index, refused", repeated_last),
        ("wrong identifier, refused", wrong_hash),
    ]:
        seconds = best_of(parse(packet))
        print(f"  stream_packet_parse_identifier, {label}: {seconds * 1e3:.2f} ms ({seconds / copy:.0f}x the copy)")

    # The decoder's own path: the items are parsed, then the first index is
    # looked up in an empty parameter map and the packet is refused.
    processor = kvar.StreamProcessor(kvar.ParameterMapDescriptor(), silent_errors=True)
    seconds = best_of(lambda: processor.process_packets([distinct]))
    print(f"  StreamProcessor.process_packets, unknown indices, refused: {seconds * 1e3:.2f} ms")
    assert processor.statistics.identifier_decoding_errors == 5


if __name__ == "__main__":
    main()
