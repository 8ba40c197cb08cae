"""Hostile input: thousands of random and mutated packets must neither crash
the stream processor nor break its bookkeeping. Under scripts/sanitize.sh the
same run is a memory-safety check of every decoding path, failing ones included.
The fuzzer at the end runs a short fixed session by default and explores with
fresh seeds for as long as --fuzz-seconds says (scripts/fuzz_decoder.sh).
"""

import json
import os
import random
import subprocess
import sys
import time
from pathlib import Path

import pytest
from conftest import FUZZING, parameter_map, primitive, require_module
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from packets import data_packet, event_packet, identifier_packet

kvar = require_module()

# id: (name, registry key) or (name, {member: key}), where a key may itself
# be such a dict.
PARAMETERS = {
    1: ("speed", "u16"),
    2: ("temperature", "f32"),
    3: ("count", "u64"),
    4: ("offset", "i8"),
    5: ("on", "bool"),
    6: ("grade", "char"),
    7: ("pos", {"x": "f64", "y": "f64", "z": "i16"}),
    8: ("status", {"ok": "bool", "code": "u32", "letter": "char"}),
    9: ("delta", "i32"),
    # Types whose values carry no bytes, and a struct in a struct, which no
    # slot accepts. Only the fuzzer's sets use them.
    10: ("spare", "unknown"),
    11: ("packed", {"a": "u8", "gap": "unknown", "b": "u16"}),
    12: ("nothing", {}),
    13: ("outer", {"inner": {"x": "u8"}}),
}
# Index 42 is not in the map: its sets are refused.
SETS = [[1], [1, 2], [7, 3, 5], [8, 6, 4, 9], [2, 7, 8], [9, 1, 4, 3, 6, 5, 2], [1, 42]]
FUZZ_SETS = SETS + [[10], [1, 10], [11], [11, 12, 4], [12], [13, 1]]
PACKETS = 10000


def descriptor(key):
    if not isinstance(key, dict):
        return primitive(key)
    composite = kvar.CompositeTypeDescriptor()
    for member, member_key in key.items():
        composite.add_member(member, descriptor(member_key))
    return composite


def columns(parameter_id):
    name, key = PARAMETERS[parameter_id]
    return [f"{name}.{member}" for member in key] if isinstance(key, dict) else [str(parameter_id)]


def size(parameter_id):
    """The value size a well-behaved device announces: 1 for a type without
    bytes (no slot takes 0), 4 for an id outside the map."""
    return (descriptor(PARAMETERS[parameter_id][1]).get_size() or 1) if parameter_id in PARAMETERS else 4


def valid_packet(rng, sets=SETS):
    ids = rng.choice(sets)
    kind = rng.random()
    if kind < 0.25:
        return identifier_packet([(i, size(i)) for i in ids], definition_identifier=rng.getrandbits(32))
    if kind < 0.9:
        announced = identifier_packet([(i, size(i)) for i in ids])
        identifier = int.from_bytes(announced[1:3], "little")
        payload = rng.randbytes(sum(size(i) for i in ids))
        return data_packet(identifier, rng.getrandbits(32), rng.getrandbits(16), payload)
    return event_packet(rng.getrandbits(16), rng.getrandbits(32), rng.getrandbits(16), rng.randbytes(rng.randrange(40)))


def mutate(packet, rng, sets=SETS):
    data = bytearray(packet)
    how = rng.randrange(7)
    if how == 0:  # truncated
        del data[rng.randrange(len(data) + 1) :]
    elif how == 1:  # a few bits flipped, the size fields of identifier items included
        for _ in range(rng.randint(1, 3)):
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
    elif how == 2:  # another type byte
        data[0] = rng.choice([0, 1, 2, 3, 11, 255, rng.randrange(256)])
    elif how == 3:  # a few bytes more or fewer
        change = rng.choice([-8, -6, -2, -1, 1, 2, 6, 8])
        data = data[:change] if change < 0 else data + rng.randbytes(change)
    elif how == 4:  # one item's size field rewritten, the hash still valid
        if data[0] == 1 and len(data) >= 14:
            item = 8 + 6 * rng.randrange((len(data) - 8) // 6)
            data[item + 4 : item + 6] = rng.choice([0, 1, 0xFFFF, rng.getrandbits(16)]).to_bytes(2, "little")
    elif how == 5:  # the header of one packet on the body of another
        data = data[:10] + valid_packet(rng, sets)[10:]
    else:  # nothing but noise
        data = bytearray(rng.randbytes(rng.choice([0, 1, 9, 10, 11, 14, 20, rng.randrange(300)])))
    return bytes(data)


def hostile_stream(seed):
    rng = random.Random(seed)
    return [mutate(valid_packet(rng), rng) if rng.random() < 0.6 else valid_packet(rng) for _ in range(PACKETS)]


def check_table(table):
    """The two index columns, then whole parameters, all of one length."""
    table.validate(full=True)
    names = table.column_names
    assert names[:2] == ["__timestamp", "__sequence_number"]
    position, seen = 2, set()
    while position < len(names):
        matching = [i for i in PARAMETERS if columns(i) and names[position : position + len(columns(i))] == columns(i)]
        assert len(matching) == 1 and matching[0] not in seen, names
        seen.add(matching[0])
        position += len(columns(matching[0]))
    assert {len(column) for column in table.columns} <= {table.num_rows}
    return table.num_rows


def decode_all(processor, stream, batch_size, flush_every=250):
    """Feeds the stream in batches and flushes every stored set every
    flush_every packets and at the end. A ValueError ends only its own batch.
    Returns the number of rows that came out and of ValueErrors raised."""
    rows = raised = 0
    for start in range(0, len(stream), batch_size):
        try:
            processor.process_packets(stream[start : start + batch_size])
        except ValueError:
            raised += 1
        end = start + batch_size
        if end % flush_every == 0 or end >= len(stream):
            for identifier in processor.get_parameter_set_identifiers():
                rows += check_table(processor.get_parameter_set(identifier).flush_to_arrow_table())
    return rows, raised


def statistics(processor):
    s = processor.statistics
    return {name: getattr(s, name) for name in dir(s) if not name.startswith("_") and isinstance(getattr(s, name), int)}


def all_devices():
    return parameter_map(*[(i, name, descriptor(key)) for i, (name, key) in PARAMETERS.items()])


@pytest.fixture(scope="module")
def devices():
    return all_devices()


@pytest.mark.parametrize("seed", [1, 2])
def test_hostile_packets_are_counted_and_never_corrupt_a_table(devices, seed):
    stream = hostile_stream(seed)
    processor = kvar.StreamProcessor(devices, silent_errors=True)
    rows, raised = decode_all(processor, stream, batch_size=250)
    assert raised == 0

    s = processor.statistics
    short = sum(len(packet) < 10 for packet in stream)
    received = (
        s.received_identifier_packets
        + s.received_data_packets
        + s.received_unresolved_data_packets
        + s.received_events_packets
        + s.received_other_packets
    )
    assert received + short == len(stream)
    # Short packets are the only failures outside identifier and data packets.
    assert s.other_errors == short and s.event_decoding_errors == 0
    # Every data packet of a stored set became one row or one error.
    assert rows + s.data_decoding_errors == s.received_data_packets
    stored = processor.get_parameter_set_identifiers()
    assert s.received_identifier_packets - s.identifier_decoding_errors >= len(stored)
    announced = {packet[1:3] for packet in stream if len(packet) >= 10 and packet[0] == 1}
    assert {identifier.to_bytes(2, "little") for identifier in stored} <= announced
    # The stream must reach every path: stored sets, rows, and each kind of error.
    assert rows and stored and s.data_decoding_errors and s.identifier_decoding_errors and short


def test_one_packet_per_call_without_silent_errors_ends_in_the_same_state(devices):
    stream = hostile_stream(3)
    silent = kvar.StreamProcessor(devices, silent_errors=True)
    loud = kvar.StreamProcessor(devices)
    silent_rows, _ = decode_all(silent, stream, batch_size=len(stream))
    loud_rows, raised = decode_all(loud, stream, batch_size=1)
    assert statistics(loud) == statistics(silent)
    assert loud_rows == silent_rows
    assert sorted(loud.get_parameter_set_identifiers()) == sorted(silent.get_parameter_set_identifiers())
    # Every counted error was raised once, and nothing else was.
    s = loud.statistics
    assert raised == s.identifier_decoding_errors + s.data_decoding_errors + s.event_decoding_errors + s.other_errors


SILENT_SETS = """
import json, resource, sys
import kvar_stream_cpp as kvar
from packets import identifier_packet

SETS, ITEMS = 16384, 7
u8 = kvar.PrimitiveTypeDescriptor.get_by_name("u8")
devices = kvar.ParameterMapDescriptor()
# Six common parameters and one of 16384 others: every set has its own identifier.
for index in list(range(1, ITEMS)) + list(range(65536, 65536 + SETS)):
    devices.add_parameter(kvar.ParameterDescriptor(index, "p", u8))
packets = [identifier_packet([(i, 1) for i in range(1, ITEMS)] + [(65536 + n, 1)]) for n in range(SETS)]

def resident():
    return int(open("/proc/self/statm").read().split()[1]) * resource.getpagesize()

processor = kvar.StreamProcessor(devices)
before = resident()
processor.process_packets(packets)
grown = resident() - before
with open(sys.argv[1], "w") as results:
    json.dump({"sets": len(processor.get_parameter_set_identifiers()),
               "bytes_per_slot": grown / (SETS * ITEMS)}, results)
"""


def test_sets_announced_but_never_fed_cost_less_per_slot_than_a_reserved_buffer(tmp_path):
    # A value buffer of 1 KiB reserved for every slot on announcement made this
    # 1.3 KiB; without it a slot costs about 250 bytes (800 under ASan).
    results = tmp_path / "results.json"
    env = {**os.environ, "PYTHONPATH": str(Path(__file__).parent)}
    result = subprocess.run(
        [sys.executable, "-c", SILENT_SETS, str(results)],
        cwd=tmp_path,
        env=env,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    outcome = json.loads(results.read_text())
    assert outcome["sets"] == 16384
    assert outcome["bytes_per_slot"] < 1024


# --- fuzzing ---------------------------------------------------------------

RECEIVED = [
    "received_events_packets",
    "received_identifier_packets",
    "received_data_packets",
    "received_unresolved_data_packets",
    "received_other_packets",
]
ERRORS = ["identifier_decoding_errors", "data_decoding_errors", "event_decoding_errors", "other_errors"]


def books(processor):
    """Packets looked at, packets that failed, data packets accepted."""
    s = processor.statistics
    return (
        sum(getattr(s, name) for name in RECEIVED) + s.other_errors,
        sum(getattr(s, name) for name in ERRORS),
        s.received_data_packets - s.data_decoding_errors,
    )


def flush_all(processor):
    """Flushes every stored set; returns the rows that came out."""
    rows = 0
    for identifier in processor.get_parameter_set_identifiers():
        try:
            table = processor.get_parameter_set(identifier).flush_to_arrow_table()
        except RuntimeError as error:
            # A parameter of the "unknown" type refuses every value: its set never has rows.
            assert "Type not handled in add_data: null" in str(error)
            continue
        rows += check_table(table)
    return rows


@given(
    seed=st.integers(0, 2**64 - 1),
    plan=st.lists(st.tuples(st.integers(0, 120), st.booleans()), min_size=1, max_size=6),
    silent=st.booleans(),
)
def fuzz_session(seed, plan, silent):
    """Each batch is checked as it ends: every packet offered is counted once
    (without silent_errors, up to the one failure that ends the batch), and
    every data packet accepted comes out as one row of a sound table. The
    session makes its own parameter map: whatever the fuzzing library keeps
    of it must not keep native objects alive until exit. Its packets come
    from the seed, which the falsifying example names: a failure replays
    with fuzz_session.hypothesis.inner_test(seed, plan, silent)."""
    rng = random.Random(seed)
    processor = kvar.StreamProcessor(all_devices(), silent_errors=silent)
    for batch_size, clear in plan:
        batch = [
            mutate(packet, rng, FUZZ_SETS) if rng.random() < 0.5 else packet
            for packet in (valid_packet(rng, FUZZ_SETS) for _ in range(batch_size))
        ]
        looked_at, failed, accepted = books(processor)
        try:
            processor.process_packets(batch)
        except ValueError:
            assert not silent
            assert books(processor)[1] - failed == 1
            assert 1 <= books(processor)[0] - looked_at <= len(batch)
        else:
            assert books(processor)[0] - looked_at == len(batch)
        assert flush_all(processor) == books(processor)[2] - accepted
        if clear:
            processor.clear_parameter_sets()
            assert processor.get_parameter_set_identifiers() == []
        FUZZING["packets"] += len(batch)
    FUZZING["sessions"] += 1


# The checks are about results, never about time; no example database is kept.
FUZZ_SETTINGS = dict(deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])


def test_fuzzed_sessions_keep_the_books_and_the_tables_sound(fuzz_seconds):
    if not fuzz_seconds:
        settings(max_examples=40, derandomize=True, **FUZZ_SETTINGS)(fuzz_session)()
        return
    explore = settings(max_examples=100, **FUZZ_SETTINGS)(fuzz_session)
    started = time.monotonic()
    while time.monotonic() - started < fuzz_seconds:
        explore()
    FUZZING["seconds"] = time.monotonic() - started
