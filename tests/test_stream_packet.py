"""Packet codec of the device library (identifier, data and event packets and
transmission pacing), driven through ctypes and checked against packets built
independently in Python."""

import ctypes
import struct

import packets
import pytest
from records import address, entries, state

from kvar_stream import device as device_library
from kvar_stream.device import (
    PACKET_ERROR_BADHASH,
    PACKET_ERROR_BADSIZE,
    PACKET_ERROR_BADTYPE,
    PACKET_ERROR_INTERNAL,
    PACKET_ERROR_INVALID,
    PACKET_ERROR_NODATA,
    PACKET_ERROR_OVERFLOW,
    PACKET_SUCCESS,
    PARAM_SET_SUCCESS,
    Event,
    FixedSizeParameter,
    lib,
)

BYTE_POINTER = ctypes.POINTER(ctypes.c_uint8)
MARK = 0xA5  # prefilled into output buffers to see which bytes an encoder wrote
SLACK = 8  # marked bytes past buffer_size that no encoder may touch
NULL_SET = "null set"

# Indices 1 (4 bytes) and 2 (2 bytes): identifier 0x9B85, identifier packet 20
# bytes, data packet 16 bytes.
TWO_ITEMS = [(1, bytes.fromhex("11223344")), (2, bytes.fromhex("5566"))]


class DeviceSet:
    """A set under test together with the value buffers its parameters point to."""

    def __init__(self, record, values):
        self.record = record
        self.contents = record.contents
        self.values = values

    def value(self, position):
        return bytes(self.values[position])

    def attach(self, position, size):
        """Gives a parameter a fresh zeroed buffer of size bytes."""
        value = device_library.buffer(max(size, 1))
        self.values[position] = value
        self.contents.parameters[position].data = ctypes.cast(value, BYTE_POINTER)
        return value


@pytest.fixture
def sets():
    """Builds sets and parses identifier packets; everything is destroyed after
    the test, with any parameter array a test nulled put back first."""
    owned = []

    def own(record):
        owned.append((record, record.contents.parameters))
        return record

    class Factory:
        @staticmethod
        def create(items, capacity=None):
            """items: (index, value) pairs; a bytes value backs the parameter with a
            buffer holding it, an int value is a size with a null data pointer."""
            record = own(lib.stream_parameter_set_create(capacity or max(len(items), 1)))
            values = []
            for index, value in items:
                if isinstance(value, int):
                    size, backing, data = value, None, None
                else:
                    size, backing = len(value), device_library.buffer(value or b"\0")
                    data = ctypes.cast(backing, BYTE_POINTER)
                values.append(backing)
                assert lib.stream_parameter_set_add(record, FixedSizeParameter(index, size, data)) == PARAM_SET_SUCCESS
            return DeviceSet(record, values)

        @staticmethod
        def parse(packet):
            record = lib.stream_packet_parse_identifier(device_library.buffer(packet), len(packet))
            if not record:
                return None
            own(record)
            return DeviceSet(record, [None] * record.contents.parameter_count)

    yield Factory
    for record, parameters in owned:
        record.contents.parameters = parameters
        lib.stream_parameter_set_destroy(record)


def marked(size):
    return device_library.buffer(bytes([MARK]) * size)


def encode(function, device_set, buffer_size, timestamp=0, interval=0, fill=MARK):
    """Runs an encoder on a prefilled buffer; returns its result and the whole
    buffer, SLACK bytes longer than the size the encoder is told."""
    out = device_library.buffer(bytes([fill]) * (buffer_size + SLACK))
    record = None if device_set is None else device_set.record
    return function(record, out, buffer_size, timestamp, interval), bytes(out)


def create_identifier(device_set, buffer_size=None, timestamp=0, interval=0, fill=MARK):
    if buffer_size is None:
        buffer_size = 8 + 6 * device_set.contents.parameter_count
    return encode(lib.stream_packet_create_identifier, device_set, buffer_size, timestamp, interval, fill)


def create_data(device_set, buffer_size=None, timestamp=0, interval=0, fill=MARK):
    if buffer_size is None:
        buffer_size = 10 + device_set.contents.payload_size
    return encode(lib.stream_packet_create_data, device_set, buffer_size, timestamp, interval, fill)


def parse_data(packet, device_set):
    record = None if device_set is None else device_set.record
    if packet is None:
        return lib.stream_packet_parse_data(None, 0, record)
    return lib.stream_packet_parse_data(device_library.buffer(packet), len(packet), record)


# The two set encoders share pacing; each has its own timestamp field and
# packet length for TWO_ITEMS.
ENCODERS = {
    "identifier": (create_identifier, "last_header_transmission_timestamp", 20),
    "data": (create_data, "last_data_transmission_timestamp", 16),
}


# --- arrangements that break a set the way a careless caller would ----------


def no_array(device_set):
    device_set.contents.parameters = None


def size_grown_in_place(device_set):
    device_set.contents.parameters[1].size = 3


def size_shrunk_in_place(device_set):
    device_set.contents.parameters[0].size = 1


def size_sum_wraps_16_bits(device_set):
    # 4 + 65532 = 65536; recalculation leaves payload_size at 0.
    device_set.contents.parameters[1].size = 65532
    assert lib.parameter_set_recalculate_hash(device_set.record) == PARAM_SET_SUCCESS


def second_without_data(device_set):
    device_set.contents.parameters[1].data = None


# --- worked example and cross-checks ------------------------------------------


@pytest.mark.parametrize(
    "kind, expected",
    [
        ("identifier", "01859ba5 00000000 01000000 0400 02000000 0200"),
        ("data", "02859ba5 e8030000 0000 11223344 5566"),
    ],
    ids=["identifier", "data"],
)
def test_worked_example_encodes_byte_exact_and_leaves_reserved_byte(sets, kind, expected):
    encoder, _, length = ENCODERS[kind]

    result, out = encoder(sets.create(TWO_ITEMS), timestamp=1000)

    assert result == length
    assert out[:result] == bytes.fromhex(expected)
    assert out[result:] == bytes([MARK]) * SLACK


CROSS_CHECK_SETS = {
    "single_byte": [(7, b"\x01")],
    "two_items": TWO_ITEMS,
    "wide_indices": [(0xFFFFFFFF, bytes(range(8))), (0x80000000, b"\xfe"), (12345, b"abc")],
    "forty_items": [(1000 * i + 3, bytes([i]) * (i % 5 + 1)) for i in range(40)],
}


@pytest.mark.parametrize(
    "items, definition_identifier, timestamp, sequence_number",
    [
        (CROSS_CHECK_SETS["single_byte"], 0, 0, 0),
        (CROSS_CHECK_SETS["two_items"], 0xBEEF, 0xFFFFFFFF, 0x1234),
        (CROSS_CHECK_SETS["wide_indices"], 1, 123456789, 65535),
        (CROSS_CHECK_SETS["forty_items"], 0xFFFF, 42, 7),
    ],
    ids=list(CROSS_CHECK_SETS),
)
def test_encoders_agree_with_an_independent_packet_builder(
    sets, items, definition_identifier, timestamp, sequence_number
):
    device_set = sets.create(items)
    device_set.contents.definition_identifier = definition_identifier
    device_set.contents.last_transmission_sequence_number = sequence_number

    identifier_length, identifier_out = create_identifier(device_set, fill=0)
    data_length, data_out = create_data(device_set, timestamp=timestamp, fill=0)

    assert identifier_out[:identifier_length] == packets.identifier_packet(
        [(index, len(value)) for index, value in items], definition_identifier=definition_identifier
    )
    assert data_out[:data_length] == packets.data_packet(
        packets.set_hash(index for index, _ in items), timestamp, sequence_number, b"".join(v for _, v in items)
    )


@pytest.mark.parametrize("items", list(CROSS_CHECK_SETS.values()), ids=list(CROSS_CHECK_SETS))
def test_packets_travel_from_device_set_to_parsed_set(sets, items):
    sender = sets.create(items)
    sender.contents.definition_identifier = 0xBEEF
    identifier_length, identifier_out = create_identifier(sender)
    data_length, data_out = create_data(sender, timestamp=1000)

    receiver = sets.parse(identifier_out[:identifier_length])
    assert receiver is not None
    for position, (_, value) in enumerate(items):
        receiver.attach(position, len(value))

    assert parse_data(data_out[:data_length], receiver) == PACKET_SUCCESS
    assert [receiver.value(i)[: len(v)] for i, (_, v) in enumerate(items)] == [v for _, v in items]
    assert receiver.contents.parameter_set_identifier == sender.contents.parameter_set_identifier
    assert receiver.contents.definition_identifier == 0


# --- identifier encoder ---------------------------------------------------------


@pytest.mark.parametrize(
    "arrange, buffer_size, timestamp, interval, expected",
    [
        pytest.param(NULL_SET, 20, 0, 0, PACKET_ERROR_INVALID, id="null_set"),
        pytest.param(no_array, None, 0, 0, PACKET_ERROR_INVALID, id="null_buffer_before_array_check"),
        pytest.param(no_array, 20, 5, 1000, PACKET_ERROR_INTERNAL, id="array_check_before_pacing"),
        pytest.param(None, 0, 5, 1000, 0, id="pacing_before_size_check"),
        pytest.param(None, 19, 0, 0, PACKET_ERROR_BADSIZE, id="buffer_one_byte_short"),
        pytest.param(None, 20, 0, 0, 20, id="exact_buffer"),
    ],
)
def test_create_identifier_checks_arguments_array_pacing_and_room_in_order(
    sets, arrange, buffer_size, timestamp, interval, expected
):
    device_set = None if arrange == NULL_SET else sets.create(TWO_ITEMS)
    if callable(arrange):
        arrange(device_set)
    before = device_set and state(device_set)

    if buffer_size is None:
        result = lib.stream_packet_create_identifier(device_set and device_set.record, None, 64, timestamp, interval)
        out = None
    else:
        result, out = create_identifier(device_set, buffer_size, timestamp, interval)

    assert result == expected
    if out is not None:
        assert out[max(result, 0) :] == bytes([MARK]) * (len(out) - max(result, 0))
    if result <= 0 and device_set is not None:
        assert state(device_set) == before


def test_empty_set_encodes_a_bare_identifier_header_that_the_parser_refuses(sets):
    result, out = create_identifier(sets.create([]))

    assert out[:result] == bytes.fromhex("01ffffa5 00000000")
    assert sets.parse(out[:result]) is None


# --- pacing ---------------------------------------------------------------------


@pytest.mark.parametrize("kind", list(ENCODERS))
def test_encoder_waits_for_the_interval_from_a_fresh_set(sets, kind):
    encoder, last_field, length = ENCODERS[kind]
    device_set = sets.create(TWO_ITEMS)
    before = state(device_set)

    result, out = encoder(device_set, timestamp=500, interval=1000)
    assert (result, out.count(MARK), state(device_set)) == (0, len(out), before)

    result, _ = encoder(device_set, timestamp=1000, interval=1000)
    assert (result, getattr(device_set.contents, last_field)) == (length, 1000)


@pytest.mark.parametrize("interval, due", [(1000, False), (397, False), (396, True)], ids=["1000", "397", "396"])
@pytest.mark.parametrize("kind", list(ENCODERS))
def test_pacing_survives_a_wrap_of_the_sender_clock(sets, kind, interval, due):
    encoder, last_field, length = ENCODERS[kind]
    device_set = sets.create(TWO_ITEMS)
    setattr(device_set.contents, last_field, 4294967000)

    result, _ = encoder(device_set, timestamp=100, interval=interval)

    assert result == (length if due else 0)
    assert getattr(device_set.contents, last_field) == (100 if due else 4294967000)


@pytest.mark.parametrize("kind", list(ENCODERS))
def test_interval_zero_sends_on_every_call(sets, kind):
    encoder, _, length = ENCODERS[kind]
    device_set = sets.create(TWO_ITEMS)

    assert [encoder(device_set, timestamp=7)[0] for _ in range(3)] == [length] * 3


def test_identifier_and_data_packets_are_paced_independently(sets):
    device_set = sets.create(TWO_ITEMS)

    assert create_identifier(device_set, timestamp=1000)[0] == 20
    assert create_data(device_set, timestamp=600, interval=600)[0] == 16
    assert create_identifier(device_set, timestamp=1500, interval=600)[0] == 0
    assert create_data(device_set, timestamp=1100, interval=500)[0] == 16


@pytest.mark.parametrize(
    "kind, repeat_result, last_after_failure",
    [("identifier", 0, 1000), ("data", 16, 0)],
    ids=["identifier_uses_up_interval", "data_does_not"],
)
def test_buffer_too_small_and_the_pacing_timestamp(sets, kind, repeat_result, last_after_failure):
    encoder, last_field, length = ENCODERS[kind]
    device_set = sets.create(TWO_ITEMS)

    assert encoder(device_set, length - 1, timestamp=1000, interval=1000)[0] == PACKET_ERROR_BADSIZE
    assert getattr(device_set.contents, last_field) == last_after_failure
    assert encoder(device_set, length, timestamp=1000, interval=1000)[0] == repeat_result


# --- data encoder -----------------------------------------------------------------


@pytest.mark.parametrize(
    "arrange, buffer_size, timestamp, interval, expected",
    [
        pytest.param(NULL_SET, 16, 0, 0, PACKET_ERROR_INVALID, id="null_set"),
        pytest.param(no_array, None, 0, 0, PACKET_ERROR_INVALID, id="null_buffer_before_array_check"),
        pytest.param(no_array, 16, 5, 1000, 0, id="pacing_before_array_check"),
        pytest.param(no_array, 16, 0, 0, PACKET_ERROR_INTERNAL, id="missing_array"),
        pytest.param(size_grown_in_place, 16, 5, 1000, 0, id="pacing_before_size_sum_check"),
        pytest.param(size_grown_in_place, 0, 0, 0, PACKET_ERROR_OVERFLOW, id="size_grown_before_length_check"),
        pytest.param(size_shrunk_in_place, 16, 0, 0, PACKET_ERROR_OVERFLOW, id="size_shrunk_in_place"),
        pytest.param(size_sum_wraps_16_bits, 16, 0, 0, PACKET_ERROR_OVERFLOW, id="size_sum_wraps_16_bits"),
        pytest.param(None, 15, 0, 0, PACKET_ERROR_BADSIZE, id="buffer_one_byte_short"),
        pytest.param(second_without_data, 16, 0, 0, PACKET_ERROR_NODATA, id="second_parameter_without_data"),
        pytest.param(None, 16, 0, 0, 16, id="exact_buffer"),
    ],
)
def test_create_data_checks_arguments_pacing_array_sizes_room_and_data_in_order(
    sets, arrange, buffer_size, timestamp, interval, expected
):
    device_set = None if arrange == NULL_SET else sets.create(TWO_ITEMS)
    if callable(arrange):
        arrange(device_set)
    before = device_set and state(device_set)

    if buffer_size is None:
        result = lib.stream_packet_create_data(device_set.record, None, 64, timestamp, interval)
        out = None
    else:
        result, out = create_data(device_set, buffer_size, timestamp, interval)

    assert result == expected
    if out is not None:
        # The data encoder may have copied early values before NODATA, but never the header.
        untouched = out[:10] + out[14:] if result == PACKET_ERROR_NODATA else out[max(result, 0) :]
        assert untouched == bytes([MARK]) * len(untouched)
    if result <= 0 and device_set is not None:
        assert state(device_set) == before


def test_data_packets_count_their_sequence_number_and_wrap_to_zero(sets):
    device_set = sets.create(TWO_ITEMS)

    def next_sequence_number():
        length, out = create_data(device_set)
        assert length == 16
        return struct.unpack_from("<H", out, 8)[0]

    assert [next_sequence_number() for _ in range(3)] == [0, 1, 2]
    device_set.contents.last_transmission_sequence_number = 65535
    assert [next_sequence_number() for _ in range(2)] == [65535, 0]
    assert device_set.contents.last_transmission_sequence_number == 1


def test_empty_set_round_trips_a_ten_byte_data_packet(sets):
    device_set = sets.create([], capacity=1)

    result, out = create_data(device_set, timestamp=0x01020304)

    assert out[:result] == bytes.fromhex("02ffffa5 04030201 0000")
    assert parse_data(out[:result], device_set) == PACKET_SUCCESS


def test_zero_size_parameter_is_encoded_but_refused_by_the_data_parser(sets):
    device_set = sets.create([(1, b"\x01\x02\x03\x04"), (2, b""), (3, b"\x05\x06")])

    result, out = create_data(device_set)
    identifier_length, identifier_out = create_identifier(device_set)

    assert out[10:result] == bytes.fromhex("0102030405 06")
    assert [entry[:2] for entry in entries(sets.parse(identifier_out[:identifier_length]))] == [(1, 4), (2, 0), (3, 2)]
    assert parse_data(out[:result], device_set) == PACKET_ERROR_BADSIZE


# --- data parser --------------------------------------------------------------------

PAYLOAD = bytes.fromhex("a1a2a3a4 b1b2")
VALID_DATA = packets.data_packet(0x9B85, 1000, 7, PAYLOAD)
FOREIGN_DATA = packets.data_packet(0x9B86, 1000, 7, PAYLOAD)


@pytest.mark.parametrize(
    "arrange, packet, expected",
    [
        pytest.param(None, None, PACKET_ERROR_INVALID, id="null_buffer"),
        pytest.param(NULL_SET, VALID_DATA, PACKET_ERROR_INVALID, id="null_set"),
        pytest.param(no_array, VALID_DATA[:9], PACKET_ERROR_INVALID, id="missing_array_before_size_check"),
        pytest.param(None, b"\x0b" + VALID_DATA[1:9], PACKET_ERROR_BADSIZE, id="nine_bytes_before_type_check"),
        pytest.param(None, packets.event_packet(0x1234), PACKET_ERROR_BADTYPE, id="event_type_before_hash_check"),
        pytest.param(None, FOREIGN_DATA + b"\0", PACKET_ERROR_BADHASH, id="foreign_identifier_before_length_check"),
        pytest.param(size_grown_in_place, FOREIGN_DATA, PACKET_ERROR_BADHASH, id="hash_check_before_size_sum_check"),
        pytest.param(
            size_grown_in_place, VALID_DATA + b"\0", PACKET_ERROR_OVERFLOW, id="size_grown_before_length_check"
        ),
        pytest.param(size_shrunk_in_place, VALID_DATA, PACKET_ERROR_OVERFLOW, id="size_shrunk_in_place"),
        pytest.param(size_sum_wraps_16_bits, VALID_DATA[:10], PACKET_ERROR_OVERFLOW, id="size_sum_wraps_16_bits"),
        pytest.param(None, VALID_DATA + b"\0", PACKET_ERROR_BADSIZE, id="one_byte_too_many"),
        pytest.param(None, VALID_DATA[:-1], PACKET_ERROR_BADSIZE, id="one_byte_too_few"),
        pytest.param(second_without_data, VALID_DATA, PACKET_ERROR_NODATA, id="missing_data_before_any_copy"),
    ],
)
def test_refused_data_packet_changes_neither_set_nor_values(sets, arrange, packet, expected):
    device_set = None if arrange == NULL_SET else sets.create(TWO_ITEMS)
    if callable(arrange):
        arrange(device_set)
    before = device_set and (state(device_set), [bytes(v) for v in device_set.values if v is not None])

    assert parse_data(packet, device_set) == expected
    if device_set is not None:
        assert (state(device_set), [bytes(v) for v in device_set.values if v is not None]) == before


def test_data_parser_copies_values_in_order_and_leaves_the_record_alone(sets):
    device_set = sets.create(TWO_ITEMS)
    device_set.contents.last_data_transmission_timestamp = 5
    device_set.contents.last_transmission_sequence_number = 9
    before = state(device_set)

    assert parse_data(VALID_DATA, device_set) == PACKET_SUCCESS
    assert [device_set.value(0), device_set.value(1)] == [PAYLOAD[:4], PAYLOAD[4:]]
    assert state(device_set) == before


# --- identifier parser ----------------------------------------------------------------


def test_identifier_parser_builds_a_full_set_from_the_worked_example(sets):
    packet = bytearray(bytes.fromhex("01859b00 00000000 01000000 0400 02000000 0200"))
    packet[3] = 0x7E  # reserved byte and definition identifier are not read
    packet[4:8] = struct.pack("<I", 0xDEADBEEF)

    parsed = sets.parse(bytes(packet))
    contents = parsed.contents

    assert entries(parsed) == [(1, 4, None), (2, 2, None)]
    assert (contents.parameter_count, contents.parameter_count_max) == (2, 2)
    assert (contents.parameter_set_identifier, contents.payload_size) == (0x9B85, 6)
    assert contents.definition_identifier == 0
    assert contents.last_header_transmission_timestamp == 0
    assert contents.last_data_transmission_timestamp == 0
    assert contents.last_transmission_sequence_number == 0


def with_byte(packet, offset, value):
    return packet[:offset] + bytes([value]) + packet[offset + 1 :]


WORKED_IDENTIFIER = packets.identifier_packet([(1, 4), (2, 2)])


@pytest.mark.parametrize(
    "packet",
    [
        WORKED_IDENTIFIER[:7],
        WORKED_IDENTIFIER[:8],
        WORKED_IDENTIFIER[:14] + b"\0",
        with_byte(WORKED_IDENTIFIER, 0, 2),
        with_byte(WORKED_IDENTIFIER, 1, 0x86),
        packets.identifier_packet([(2, 2), (1, 4)], identifier=0x9B85),
        packets.identifier_packet([(1, 4), (1, 2)]),
        packets.identifier_packet([(1, 4), (2, 2), (3, 1), (1, 8)]),
        packets.identifier_packet([(1, 65535), (2, 1)]),
        packets.identifier_packet([(1, 40000), (2, 0), (3, 40000), (4, 0)]),
    ],
    ids=[
        "seven_bytes",
        "eight_bytes",
        "8_plus_6n_plus_1_bytes",
        "data_type_byte",
        "wrong_identifier_field",
        "swapped_items",
        "adjacent_repeated_index",
        "non_adjacent_repeated_index",
        "sizes_past_65535",
        "sizes_past_65535_over_several",
    ],
)
def test_identifier_parser_refuses_malformed_packets(sets, packet):
    assert sets.parse(packet) is None


def test_identifier_parser_refuses_null_buffer():
    assert not lib.stream_packet_parse_identifier(None, 20)


def test_identifier_parser_accepts_zero_sizes_and_a_payload_of_exactly_65535_bytes(sets):
    parsed = sets.parse(packets.identifier_packet([(9, 0), (8, 65535), (7, 0)]))

    assert [entry[:2] for entry in entries(parsed)] == [(9, 0), (8, 65535), (7, 0)]
    assert parsed.contents.payload_size == 65535


LARGE_INDICES = [(i * 2654435761) % 2**32 for i in range(100_000)]  # distinct, unsorted


def test_identifier_parser_keeps_a_hundred_thousand_items_in_wire_order(sets):
    contents = sets.parse(packets.identifier_packet([(index, 0) for index in LARGE_INDICES])).contents

    assert (contents.parameter_count, contents.parameter_count_max, contents.payload_size) == (100_000, 100_000, 0)
    assert contents.parameter_set_identifier == packets.set_hash(LARGE_INDICES)
    assert [p.index for p in contents.parameters[:100_000]] == LARGE_INDICES


def test_identifier_parser_finds_a_repeat_far_apart_in_a_large_packet(sets):
    indices = LARGE_INDICES[:-1] + LARGE_INDICES[1:2]

    assert sets.parse(packets.identifier_packet([(index, 0) for index in indices])) is None


# --- events ---------------------------------------------------------------------------


def make_event(event_id=0x1234, sequence=7, timestamp=0xDEADBEEF, payload=b"\x01\x02\x03"):
    backing = device_library.buffer(payload or b"\0")
    return Event(event_id, sequence, timestamp, ctypes.cast(backing, BYTE_POINTER), len(payload)), backing


def test_event_packet_is_byte_exact_and_leaves_reserved_byte():
    event, _backing = make_event()
    out = marked(13 + SLACK)

    result = lib.stream_packet_create_event(out, 13, event)

    assert result == 13
    assert bytes(out) == bytes.fromhex("0b3412a5 efbeadde 0700 010203") + bytes([MARK]) * SLACK


@pytest.mark.parametrize(
    "event_id, sequence, timestamp, payload",
    [(0, 0, 0, b""), (0xFFFF, 0xFFFF, 0xFFFFFFFF, b"\x00\xff"), (11, 300, 70000, bytes(range(256)) * 4)],
    ids=["empty_payload", "all_ones", "kilobyte_payload"],
)
def test_event_round_trips_with_data_pointing_into_the_packet(event_id, sequence, timestamp, payload):
    event, _backing = make_event(event_id, sequence, timestamp, payload)
    out = device_library.buffer(10 + len(payload))

    assert lib.stream_packet_create_event(out, len(out), event) == 10 + len(payload)
    assert bytes(out) == packets.event_packet(event_id, timestamp, sequence, payload)

    parsed = Event()
    assert lib.stream_packet_parse_event(out, len(out), ctypes.byref(parsed)) == PACKET_SUCCESS
    assert (parsed.event_id, parsed.event_sequence, parsed.timestamp, parsed.event_size) == (
        event_id,
        sequence,
        timestamp,
        len(payload),
    )
    assert address(parsed.event_data) == ctypes.addressof(out) + 10
    assert ctypes.string_at(address(parsed.event_data), parsed.event_size) == payload


@pytest.mark.parametrize(
    "buffer_size, with_data, expected",
    [
        pytest.param(None, True, PACKET_ERROR_INVALID, id="null_buffer"),
        pytest.param(13, False, PACKET_ERROR_INVALID, id="null_event_data"),
        pytest.param(0, False, PACKET_ERROR_INVALID, id="null_event_data_before_size_check"),
        pytest.param(12, True, PACKET_ERROR_BADSIZE, id="buffer_one_byte_short"),
        pytest.param(13, True, 13, id="exact_buffer"),
    ],
)
def test_create_event_checks_arguments_before_room(buffer_size, with_data, expected):
    event, _backing = make_event()
    if not with_data:
        event.event_data = None
    out = marked(16 + SLACK)

    result = lib.stream_packet_create_event(None if buffer_size is None else out, buffer_size or 0, event)

    assert result == expected
    written = max(result, 0)
    assert bytes(out)[written:] == bytes([MARK]) * (len(out) - written)


def test_event_with_empty_payload_needs_a_data_pointer_but_encodes_to_ten_bytes():
    event, _backing = make_event(payload=b"")
    out = device_library.buffer(10)

    assert lib.stream_packet_create_event(out, 10, Event(1, 2, 3, None, 0)) == PACKET_ERROR_INVALID
    assert lib.stream_packet_create_event(out, 10, event) == 10


def test_event_parser_accepts_the_largest_describable_payload():
    packet = device_library.buffer(packets.event_packet(5, payload=b"\x5a" * 65535))
    parsed = Event()

    assert lib.stream_packet_parse_event(packet, len(packet), ctypes.byref(parsed)) == PACKET_SUCCESS
    assert parsed.event_size == 65535


SENTINEL_EVENT = (0xAAAA, 0xBBBB, 0xCCCCCCCC, 0xDDDD)


@pytest.mark.parametrize(
    "packet, with_event, expected",
    [
        pytest.param(None, True, PACKET_ERROR_INVALID, id="null_buffer"),
        pytest.param(packets.event_packet(1), False, PACKET_ERROR_INVALID, id="null_event"),
        pytest.param(
            b"\x02" + packets.event_packet(1)[1:9], True, PACKET_ERROR_BADSIZE, id="nine_bytes_before_type_check"
        ),
        pytest.param(packets.data_packet(1, 0, 0), True, PACKET_ERROR_BADTYPE, id="data_type"),
        pytest.param(
            packets.event_packet(1, payload=bytes(65536)), True, PACKET_ERROR_BADSIZE, id="payload_past_65535"
        ),
    ],
)
def test_refused_event_packet_leaves_the_event_alone(packet, with_event, expected):
    event_id, sequence, timestamp, size = SENTINEL_EVENT
    parsed = Event(event_id, sequence, timestamp, None, size)
    buffer = None if packet is None else device_library.buffer(packet)

    result = lib.stream_packet_parse_event(
        buffer, 0 if packet is None else len(packet), ctypes.byref(parsed) if with_event else None
    )

    assert result == expected
    assert (parsed.event_id, parsed.event_sequence, parsed.timestamp, parsed.event_size) == SENTINEL_EVENT
    assert not parsed.event_data
