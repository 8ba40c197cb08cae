"""Decoding batches of packets end to end, with the processor's statistics."""

import ctypes
import gc
import itertools
import operator
import signal

import pytest
from conftest import parameter_map, primitive, require_module, struct
from packets import data_packet, event_packet, identifier_packet, set_hash

kvar = require_module()

COUNTERS = [
    "identifier_decoding_errors",
    "data_decoding_errors",
    "event_decoding_errors",
    "other_errors",
    "received_events_packets",
    "received_identifier_packets",
    "received_data_packets",
    "received_unresolved_data_packets",
    "received_other_packets",
]

# Two sets: A = [1: u16, 2: pos{x: i8, y: f32}], B = [3: u8]
A_ITEMS, B_ITEMS = [(1, 2), (2, 5)], [(3, 1)]
A, B = set_hash([1, 2]), set_hash([3])


def counts(processor):
    """The counters that are not zero."""
    return {name: getattr(processor.statistics, name) for name in COUNTERS if getattr(processor.statistics, name)}


@pytest.fixture
def devices():
    return parameter_map(
        (1, "speed", primitive("u16")),
        (2, "pos", struct(x="i8", y="f32")),
        (3, "mode", primitive("u8")),
    )


def a_data(timestamp, sequence, speed, x=0, y=b"\x00\x00\x00\x00"):
    return data_packet(A, timestamp, sequence, speed.to_bytes(2, "little") + x.to_bytes(1, "little", signed=True) + y)


def test_interleaved_sets_are_decoded_into_their_own_tables(devices):
    processor = kvar.StreamProcessor(devices)
    processor.process_packets(
        [
            identifier_packet(A_ITEMS),
            a_data(10, 0, 300, -5, bytes.fromhex("0000803f")),
            identifier_packet(B_ITEMS),
            data_packet(B, 11, 7, b"\x02"),
            a_data(12, 1, 301, 6),
            event_packet(4, 13, 0, b"boot"),
            data_packet(B, 14, 8, b"\x03"),
        ]
    )
    assert sorted(processor.get_parameter_set_identifiers()) == sorted([A, B])
    a = processor.get_parameter_set(A).flush_to_arrow_table().to_pydict()
    assert a == {
        "__timestamp": [10, 12],
        "__sequence_number": [0, 1],
        "1": [300, 301],
        "pos.x": [-5, 6],
        "pos.y": [1.0, 0.0],
    }
    b = processor.get_parameter_set(B).flush_to_arrow_table().to_pydict()
    assert b == {"__timestamp": [11, 14], "__sequence_number": [7, 8], "3": [2, 3]}
    assert counts(processor) == {
        "received_identifier_packets": 2,
        "received_data_packets": 4,
        "received_events_packets": 1,
    }


def test_an_empty_batch_changes_nothing(devices):
    processor = kvar.StreamProcessor(devices)
    processor.process_packets([])
    assert counts(processor) == {} and processor.get_parameter_set_identifiers() == []


def test_a_repeated_identifier_packet_keeps_the_set_and_its_rows(devices):
    processor = kvar.StreamProcessor(devices)
    processor.process_packets([identifier_packet(A_ITEMS), a_data(1, 0, 7)])
    first = processor.get_parameter_set(A)
    processor.process_packets([identifier_packet(A_ITEMS), a_data(2, 1, 8)])
    assert processor.get_parameter_set(A) is first
    assert first.flush_to_arrow_table().column("1").to_pylist() == [7, 8]
    assert counts(processor) == {"received_identifier_packets": 2, "received_data_packets": 2}


def test_data_before_its_identifier_is_unresolved_and_not_an_error(devices):
    processor = kvar.StreamProcessor(devices, silent_errors=False)
    early = a_data(1, 0, 7)
    processor.process_packets([early, identifier_packet(A_ITEMS), early])
    assert counts(processor) == {
        "received_unresolved_data_packets": 1,
        "received_identifier_packets": 1,
        "received_data_packets": 1,
    }
    assert processor.get_parameter_set(A).flush_to_arrow_table().num_rows == 1


@pytest.mark.parametrize(
    "packet",
    [
        event_packet(3),
        data_packet(0, 0, 0, packet_type=0),
        data_packet(0, 0, 0, packet_type=3),
        data_packet(A, 0, 0, b"\x00" * 7, packet_type=255),
    ],
    ids=["event", "type-0", "type-3", "type-255"],
)
def test_events_and_other_types_are_only_counted(devices, packet):
    processor = kvar.StreamProcessor(devices)
    processor.process_packets([identifier_packet(A_ITEMS), packet])
    expected = "received_events_packets" if packet[0] == 11 else "received_other_packets"
    assert counts(processor) == {"received_identifier_packets": 1, expected: 1}
    assert processor.get_parameter_set(A).flush_to_arrow_table().num_rows == 0


# Each batch announces set B, then (after the packets of "before") sends the
# failing packet and one good data packet of B. expected: the counters when the
# failing packet ends the batch.
FAILURES = {
    "short-packet": (
        [],
        b"\x02" * 9,
        "Input data too small to contain data packet header.",
        {"received_identifier_packets": 1, "other_errors": 1},
    ),
    "unknown-index": (
        [],
        identifier_packet([(7, 1)]),
        "Error processing packet: Parameter with index 7 not found in the parameter map.",
        {"received_identifier_packets": 2, "identifier_decoding_errors": 1},
    ),
    "bad-identifier": (
        [],
        identifier_packet(A_ITEMS) + b"\x00",
        "Error processing packet: Failed to parse identifier packet (invalid format, size, type, "
        "or memory allocation failed).",
        {"received_identifier_packets": 2, "identifier_decoding_errors": 1},
    ),
    "data-one-byte-short": (
        [identifier_packet(A_ITEMS)],
        a_data(1, 0, 7)[:-1],
        "Error processing packet: Invalid data size",
        {"received_identifier_packets": 2, "received_data_packets": 1, "data_decoding_errors": 1},
    ),
    "data-one-byte-long": (
        [identifier_packet(A_ITEMS)],
        a_data(1, 0, 7) + b"\x00",
        "Error processing packet: Invalid data size",
        {"received_identifier_packets": 2, "received_data_packets": 1, "data_decoding_errors": 1},
    ),
}


@pytest.mark.parametrize("before, failing, message, expected", FAILURES.values(), ids=FAILURES.keys())
def test_a_failing_packet_ends_the_batch_unless_errors_are_silent(devices, before, failing, message, expected):
    batch = [identifier_packet(B_ITEMS)] + before + [failing, data_packet(B, 0, 0, b"\x09")]

    loud = kvar.StreamProcessor(devices)
    with pytest.raises(ValueError) as error:
        loud.process_packets(batch)
    assert str(error.value) == message
    assert counts(loud) == expected
    assert loud.get_parameter_set(B).flush_to_arrow_table().num_rows == 0

    silent = kvar.StreamProcessor(devices, silent_errors=True)
    silent.process_packets(batch)
    assert counts(silent) == {**expected, "received_data_packets": expected.get("received_data_packets", 0) + 1}
    assert silent.get_parameter_set(B).flush_to_arrow_table().num_rows == 1


def test_a_failed_identifier_packet_stores_nothing_and_is_tried_again(devices):
    announced_later = parameter_map((7, "late", primitive("u8")))
    processor = kvar.StreamProcessor(announced_later, silent_errors=True)
    packet = identifier_packet([(7, 1), (8, 1)])
    processor.process_packets([packet])
    assert processor.get_parameter_set_identifiers() == []
    announced_later.add_parameter(kvar.ParameterDescriptor(8, "later", primitive("u8")))
    processor.process_packets([packet])
    assert processor.get_parameter_set_identifiers() == [set_hash([7, 8])]


def test_elements_that_are_not_bytes_end_the_call_whatever_the_mode(devices):
    processor = kvar.StreamProcessor(devices, silent_errors=True)
    with pytest.raises(RuntimeError, match="bad_cast"):
        processor.process_packets([identifier_packet(B_ITEMS), bytearray(b"\x02" * 11), data_packet(B, 0, 0, b"\x01")])
    assert counts(processor) == {"received_identifier_packets": 1}


def test_bytes_subclasses_are_packets(devices):
    class Packet(bytes):
        pass

    processor = kvar.StreamProcessor(devices)
    processor.process_packets([Packet(identifier_packet(B_ITEMS)), Packet(data_packet(B, 0, 0, b"\x01"))])
    assert counts(processor) == {"received_identifier_packets": 1, "received_data_packets": 1}


@pytest.mark.parametrize(
    "call",
    [
        lambda p: p.process_packets((b"",)),
        lambda p: p.process_packets(None),
        lambda p: p.get_parameter_set(65536),
        lambda p: p.get_parameter_set(-1),
        lambda p: p.get_parameter_set(1.0),
    ],
    ids=["tuple", "none", "identifier-too-large", "identifier-negative", "identifier-float"],
)
def test_argument_conversion_failures_are_type_errors(devices, call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call(kvar.StreamProcessor(devices))


def test_silent_errors_must_be_a_bool(devices):
    with pytest.raises(TypeError):
        kvar.StreamProcessor(devices, 1)


def test_an_unknown_identifier_is_a_key_error(devices):
    processor = kvar.StreamProcessor(devices)
    with pytest.raises(KeyError, match=r"ParameterSet with the given identifier not found\."):
        processor.get_parameter_set(A)


def test_clear_forgets_the_sets_but_not_the_counts(devices, native_stdout):
    processor = kvar.StreamProcessor(devices)
    processor.process_packets([identifier_packet(A_ITEMS), a_data(1, 0, 7)])
    kept = processor.get_parameter_set(A)
    native_stdout()
    processor.clear_parameter_sets()
    assert native_stdout() == "Cleared all stored ParameterSets.\n"
    assert processor.get_parameter_set_identifiers() == []
    processor.process_packets([a_data(2, 1, 8)])
    assert counts(processor) == {
        "received_identifier_packets": 1,
        "received_data_packets": 1,
        "received_unresolved_data_packets": 1,
    }
    assert kept.flush_to_arrow_table().column("1").to_pylist() == [7]
    processor.process_packets([identifier_packet(A_ITEMS), a_data(3, 2, 9)])
    fresh = processor.get_parameter_set(A)
    assert fresh is not kept
    assert fresh.flush_to_arrow_table().column("1").to_pylist() == [9]


def test_an_interrupt_ends_a_long_batch_and_keeps_what_was_decoded(devices):
    # raise() called through ctypes only marks the signal as pending; starmap
    # then calls process_packets with no Python code in between, so the
    # interrupt is pending throughout the batch.
    raise_signal = getattr(ctypes.CDLL(None), "raise")
    processor = kvar.StreamProcessor(devices)
    batch = [identifier_packet(B_ITEMS)] + [data_packet(B, n, n % 65536, b"\x01") for n in range(200_000)]
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            list(itertools.starmap(operator.call, [(raise_signal, signal.SIGINT), (processor.process_packets, batch)]))
    finally:
        signal.signal(signal.SIGINT, previous)
    received = processor.statistics.received_data_packets
    assert 0 < received < len(batch) - 1
    assert processor.get_parameter_set(B).flush_to_arrow_table().num_rows == received


def test_a_finalizer_run_by_clear_finds_the_processor_emptied_and_usable(devices):
    # Set A alone holds the watched descriptor once the map has replaced it, so
    # destroying A runs Python code that calls back into the processor.
    seen = []

    class Watched(kvar.ParameterDescriptor):
        def __del__(self):
            seen.append(processor.get_parameter_set_identifiers())
            processor.process_packets([identifier_packet(B_ITEMS)])
            seen.append(processor.get_parameter_set_identifiers())
            processor.clear_parameter_sets()
            seen.append(processor.get_parameter_set_identifiers())

    devices.add_parameter(Watched(1, "speed", primitive("u16")))
    processor = kvar.StreamProcessor(devices)
    processor.process_packets([identifier_packet(A_ITEMS), identifier_packet(B_ITEMS)])
    devices.add_parameter(kvar.ParameterDescriptor(1, "speed", primitive("u16")))
    assert seen == []
    processor.clear_parameter_sets()
    assert seen == [[], [B], []]
    assert processor.get_parameter_set_identifiers() == []


def test_statistics_are_live_and_keep_the_processor_alive(devices):
    processor = kvar.StreamProcessor(devices)
    statistics = processor.statistics
    assert statistics is processor.statistics
    del processor
    gc.collect()
    assert statistics.received_data_packets == 0
    processor = kvar.StreamProcessor(devices)
    statistics = processor.statistics
    processor.process_packets([event_packet(1), event_packet(2)])
    assert statistics.received_events_packets == 2
    with pytest.raises(AttributeError):
        statistics.received_events_packets = 0


def test_statistics_repr_lists_every_counter():
    assert repr(kvar.KvarStreamStatistics()) == (
        "KvarStreamStatistics(received{events=0, identifiers=0, data=0, unresolved_data=0, other=0}, "
        "errors{identifier=0, data=0, event=0, other=0})"
    )


def test_statistics_repr_follows_the_counts(devices):
    processor = kvar.StreamProcessor(devices, silent_errors=True)
    processor.process_packets(
        [event_packet(1), b"", identifier_packet(B_ITEMS), data_packet(9, 0, 0), data_packet(0, 0, 0, packet_type=7)]
    )
    assert repr(processor.statistics) == (
        "KvarStreamStatistics(received{events=1, identifiers=1, data=0, unresolved_data=1, other=1}, "
        "errors{identifier=0, data=0, event=0, other=1})"
    )


def test_methods_document_themselves():
    assert kvar.StreamProcessor.__init__.__doc__ == (
        "__init__(self, parameter_map: kvar_stream_cpp.ParameterMapDescriptor, silent_errors: bool = False) -> None\n\n"
        "Constructor for the StreamProcessor. Initializes with the parameter map."
    )
    assert kvar.StreamProcessor.get_parameter_set_identifiers.__doc__ == (
        "get_parameter_set_identifiers(self) -> list[int]\n\nGet a list of all stored ParameterSet identifiers."
    )
    assert kvar.StreamProcessor.statistics.__doc__ == "Get the statistics of the stream processor."


def test_sets_whose_identifiers_share_the_low_byte_keep_their_own_rows():
    # Parameters 117 and 256 alone give the identifiers 0x7AF0 and 0xB3F0.
    first, second = set_hash([117]), set_hash([256])
    assert first != second and first & 0xFF == second & 0xFF
    processor = kvar.StreamProcessor(parameter_map((117, "a", primitive("u8")), (256, "b", primitive("u8"))))
    processor.process_packets(
        [identifier_packet([(117, 1)]), identifier_packet([(256, 1)])]
        + [data_packet(identifier, n, n, bytes([n])) for n, identifier in enumerate([first, second, second, first])]
    )
    assert processor.get_parameter_set(first).flush_to_arrow_table().column("117").to_pylist() == [0, 3]
    assert processor.get_parameter_set(second).flush_to_arrow_table().column("256").to_pylist() == [1, 2]
