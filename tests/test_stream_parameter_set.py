"""Parameter-set record of the device library: creation, add/remove/clear and
the CRC-16 content hash, driven through ctypes."""

import ctypes
import os
import subprocess
import sys

import pytest
from packets import set_hash
from records import address, entries, state

from kvar_stream import device as device_library
from kvar_stream.device import (
    PARAM_SET_ERROR_DUPLICATE,
    PARAM_SET_ERROR_FULL,
    PARAM_SET_ERROR_INVALID,
    PARAM_SET_ERROR_NOTFOUND,
    PARAM_SET_SUCCESS,
    FixedSizeParameter,
    lib,
)

SIZE_MAX = 2**64 - 1
ENTRY_SIZE = ctypes.sizeof(FixedSizeParameter)


@pytest.fixture
def new_set():
    """Creates sets (optionally pre-filled with (index, size) pairs) and
    destroys them after the test, restoring a parameter array a test nulled."""
    created = []

    def create(capacity, items=()):
        record = lib.stream_parameter_set_create(capacity)
        assert record
        created.append((record, record.contents.parameters))
        for index, size in items:
            assert lib.stream_parameter_set_add(record, FixedSizeParameter(index, size, None)) == PARAM_SET_SUCCESS
        return record

    yield create
    for record, parameters in created:
        record.contents.parameters = parameters
        lib.stream_parameter_set_destroy(record)


def add(record, index, size=1, data=None):
    return lib.stream_parameter_set_add(record, FixedSizeParameter(index, size, data))


# --- creation -------------------------------------------------------------


def test_create_returns_an_empty_set_with_the_requested_capacity(new_set):
    contents = new_set(3).contents

    assert contents.parameters
    assert contents.parameter_count == 0
    assert contents.parameter_count_max == 3
    assert contents.parameter_set_identifier == 0xFFFF
    assert contents.payload_size == 0
    assert contents.definition_identifier == 0
    assert contents.last_header_transmission_timestamp == 0
    assert contents.last_data_transmission_timestamp == 0
    assert contents.last_transmission_sequence_number == 0


@pytest.mark.parametrize(
    "capacity",
    [0, SIZE_MAX, SIZE_MAX // ENTRY_SIZE + 1, 2**63 // ENTRY_SIZE],
    ids=["zero", "size_max", "array_size_wraps_to_zero", "allocation_fails"],
)
def test_create_returns_null_for_unusable_capacity(capacity):
    assert not lib.stream_parameter_set_create(capacity)


def test_destroy_ignores_null():
    lib.stream_parameter_set_destroy(None)


# --- content hash -----------------------------------------------------------


@pytest.mark.parametrize(
    "indices, expected",
    [
        ([], 0xFFFF),
        ([1], 0xF274),
        ([1, 2], 0x9B85),
        ([2, 1], 0xC82C),
        ([1, 3], 0xED31),
        ([1, 2, 3], 0x93F6),
        ([0], 0x84C0),
    ],
    ids=["empty", "1", "1_2", "2_1", "1_3", "1_2_3", "0"],
)
def test_identifier_is_the_reference_hash_of_the_indices_in_order(new_set, indices, expected):
    record = new_set(4, [(index, 4) for index in indices])

    assert record.contents.parameter_set_identifier == expected


@pytest.mark.parametrize(
    "indices",
    [[0x12345678], [0xFFFFFFFF, 0x80000000, 0x00FF00FF], list(range(1000, 0, -37))],
    ids=["byte_order", "high_bits", "many"],
)
def test_identifier_matches_crc16_over_little_endian_indices(new_set, indices):
    record = new_set(len(indices), [(index, 2) for index in indices])

    assert record.contents.parameter_set_identifier == set_hash(indices)


def test_identifier_ignores_sizes_and_data(new_set):
    value = device_library.buffer(8)
    first = new_set(2, [(5, 1), (9, 2)])
    second = new_set(2)
    add(second, 5, 8, ctypes.cast(value, ctypes.POINTER(ctypes.c_uint8)))
    add(second, 9, 300)

    assert first.contents.parameter_set_identifier == second.contents.parameter_set_identifier


# --- add --------------------------------------------------------------------


def test_add_appends_the_whole_record_and_updates_hash_and_payload_size(new_set):
    value = device_library.buffer(4)
    data = ctypes.cast(value, ctypes.POINTER(ctypes.c_uint8))
    record = new_set(3)

    assert add(record, 1, 4, data) == PARAM_SET_SUCCESS
    assert (record.contents.parameter_set_identifier, record.contents.payload_size) == (0xF274, 4)
    assert add(record, 2, 2) == PARAM_SET_SUCCESS
    assert (record.contents.parameter_set_identifier, record.contents.payload_size) == (0x9B85, 6)
    assert entries(record) == [(1, 4, ctypes.addressof(value)), (2, 2, None)]


def test_add_accepts_zero_size_and_a_payload_of_exactly_65535_bytes(new_set):
    record = new_set(4, [(1, 65000), (2, 0), (3, 535)])

    assert record.contents.payload_size == 65535
    assert [entry[:2] for entry in entries(record)] == [(1, 65000), (2, 0), (3, 535)]


@pytest.mark.parametrize(
    "capacity, present, parameter, expected",
    [
        (3, [(1, 4), (2, 2)], (2, 8), PARAM_SET_ERROR_DUPLICATE),
        (3, [(1, 4), (2, 2)], (1, 4), PARAM_SET_ERROR_DUPLICATE),
        (2, [(1, 4), (2, 2)], (3, 1), PARAM_SET_ERROR_FULL),
        (2, [(1, 4), (2, 2)], (1, 4), PARAM_SET_ERROR_FULL),
        (3, [(1, 65535)], (2, 1), PARAM_SET_ERROR_FULL),
        (4, [(1, 40000), (2, 0), (3, 25000)], (4, 536), PARAM_SET_ERROR_FULL),
        (3, [(1, 65535)], (1, 1), PARAM_SET_ERROR_DUPLICATE),
    ],
    ids=[
        "duplicate_last",
        "duplicate_first",
        "full",
        "full_wins_over_duplicate",
        "payload_past_65535",
        "payload_past_65535_over_several",
        "duplicate_wins_over_payload_limit",
    ],
)
def test_refused_add_leaves_the_set_unchanged(new_set, capacity, present, parameter, expected):
    record = new_set(capacity, present)
    before = state(record)

    assert add(record, *parameter) == expected
    assert state(record) == before


# --- remove -----------------------------------------------------------------


@pytest.mark.parametrize(
    "removed, remaining",
    [(2, [1, 3]), (3, [1, 2]), (1, [2, 3])],
    ids=["middle", "last", "first"],
)
def test_remove_keeps_the_order_of_the_remaining_entries(new_set, removed, remaining):
    sizes = {1: 4, 2: 2, 3: 8}
    values = {index: device_library.buffer(size) for index, size in sizes.items()}
    record = new_set(3)
    for index, size in sizes.items():
        add(record, index, size, ctypes.cast(values[index], ctypes.POINTER(ctypes.c_uint8)))

    assert lib.stream_parameter_set_remove_by_index(record, removed) == PARAM_SET_SUCCESS
    assert entries(record) == [(i, sizes[i], ctypes.addressof(values[i])) for i in remaining]
    assert record.contents.parameter_set_identifier == set_hash(remaining)
    assert record.contents.payload_size == sum(sizes[i] for i in remaining)


def test_remove_frees_room_for_another_add(new_set):
    record = new_set(2, [(1, 4), (2, 2)])

    assert lib.stream_parameter_set_remove_by_index(record, 1) == PARAM_SET_SUCCESS
    assert add(record, 7, 1) == PARAM_SET_SUCCESS
    assert [entry[0] for entry in entries(record)] == [2, 7]


def test_remove_of_the_only_entry_gives_the_empty_hash(new_set):
    record = new_set(1, [(1, 4)])

    assert lib.stream_parameter_set_remove_by_index(record, 1) == PARAM_SET_SUCCESS
    assert (record.contents.parameter_set_identifier, record.contents.payload_size) == (0xFFFF, 0)


def test_remove_of_an_absent_index_reports_not_found(new_set):
    record = new_set(3, [(1, 4), (2, 2), (3, 8)])
    before = state(record)

    assert lib.stream_parameter_set_remove_by_index(record, 9) == PARAM_SET_ERROR_NOTFOUND
    assert state(record) == before


# --- clear and recalculate ----------------------------------------------------


def test_clear_empties_the_set_but_keeps_capacity_and_transmission_state(new_set):
    record = new_set(2, [(1, 4), (2, 2)])
    contents = record.contents
    contents.definition_identifier = 0xBEEF
    contents.last_header_transmission_timestamp = 111
    contents.last_data_transmission_timestamp = 222
    contents.last_transmission_sequence_number = 333
    array = address(contents.parameters)

    assert lib.parameter_set_clear(record) == PARAM_SET_SUCCESS

    assert (contents.parameter_count, contents.parameter_set_identifier, contents.payload_size) == (0, 0xFFFF, 0)
    assert (contents.parameter_count_max, address(contents.parameters)) == (2, array)
    assert contents.definition_identifier == 0xBEEF
    assert contents.last_header_transmission_timestamp == 111
    assert contents.last_data_transmission_timestamp == 222
    assert contents.last_transmission_sequence_number == 333
    assert [add(record, index) for index in (2, 1, 3)] == [PARAM_SET_SUCCESS, PARAM_SET_SUCCESS, PARAM_SET_ERROR_FULL]
    assert contents.parameter_set_identifier == 0xC82C


def test_recalculate_restores_hash_and_payload_size_after_an_edit_in_place(new_set):
    record = new_set(2, [(1, 4), (2, 2)])
    record.contents.parameters[1].index = 3
    record.contents.parameters[1].size = 10

    assert lib.parameter_set_recalculate_hash(record) == PARAM_SET_SUCCESS
    assert record.contents.parameter_set_identifier == 0xED31
    assert record.contents.payload_size == 14


# --- invalid arguments --------------------------------------------------------


@pytest.mark.parametrize(
    "call",
    [
        lambda record: add(record, 1),
        lambda record: lib.stream_parameter_set_remove_by_index(record, 1),
        lambda record: lib.parameter_set_clear(record),
        lambda record: lib.parameter_set_recalculate_hash(record),
    ],
    ids=["add", "remove", "clear", "recalculate"],
)
def test_null_set_is_invalid(call):
    assert call(None) == PARAM_SET_ERROR_INVALID


@pytest.mark.parametrize(
    "call",
    [lambda record: add(record, 1), lambda record: lib.stream_parameter_set_remove_by_index(record, 1)],
    ids=["add", "remove"],
)
def test_add_and_remove_refuse_a_set_without_parameter_array(new_set, call):
    record = new_set(2)
    record.contents.parameters = None
    before = state(record)

    assert call(record) == PARAM_SET_ERROR_INVALID
    assert state(record) == before


def test_recalculate_aborts_on_a_missing_array_with_entries_in_use():
    script = (
        "import kvar_stream.device as d\n"
        "s = d.lib.stream_parameter_set_create(2)\n"
        "d.lib.stream_parameter_set_add(s, d.FixedSizeParameter(1, 4, None))\n"
        "s.contents.parameters = None\n"
        "d.lib.parameter_set_recalculate_hash(s)\n"
        "print('survived')\n"
    )
    env = dict(os.environ, PYTHONPATH=os.path.dirname(device_library.__file__))

    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=60)

    assert result.returncode != 0
    assert "survived" not in result.stdout
    assert 'parameter_set->parameter_count == 0 && "Parameter array is NULL but count > 0"' in result.stderr
