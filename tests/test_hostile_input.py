"""Hostile input: thousands of random and mutated packets must neither crash
the stream processor nor break its bookkeeping. Under scripts/sanitize.sh the
same run is a memory-safety check of every decoding path, failing ones included.
"""

import json
import os
import random
import subprocess
import sys
from pathlib import Path

import pytest

import kvar_stream_cpp as kvar
from conftest import parameter_map, primitive, struct
from packets import data_packet, event_packet, identifier_packet

# id: (name, registry key) or (name, {member: registry key}).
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
}
# Index 42 is not in the map: its sets are refused.
SETS = [[1], [1, 2], [7, 3, 5], [8, 6, 4, 9], [2, 7, 8], [9, 1, 4, 3, 6, 5, 2], [1, 42]]
PACKETS = 10000


def descriptor(key):
    return struct(**key) if isinstance(key, dict) else primitive(key)


def columns(parameter_id):
    name, key = PARAMETERS[parameter_id]
    return [f"{name}.{member}" for member in key] if isinstance(key, dict) else [str(parameter_id)]


def size(parameter_id):
    """The value size a well-behaved device announces; 4 for an id outside the map."""
    return descriptor(PARAMETERS[parameter_id][1]).get_size() if parameter_id in PARAMETERS else 4


def valid_packet(rng):
    ids = rng.choice(SETS)
    kind = rng.random()
    if kind < 0.25:
        return identifier_packet([(i, size(i)) for i in ids], definition_identifier=rng.getrandbits(32))
    if kind < 0.9:
        announced = identifier_packet([(i, size(i)) for i in ids])
        identifier = int.from_bytes(announced[1:3], "little")
        payload = rng.randbytes(sum(size(i) for i in ids))
        return data_packet(identifier, rng.getrandbits(32), rng.getrandbits(16), payload)
    return event_packet(rng.getrandbits(16), rng.getrandbits(32), rng.getrandbits(16), rng.randbytes(rng.randrange(40)))


def mutate(packet, rng):
    data = bytearray(packet)
    how = rng.randrange(7)
    if how == 0:  # truncated
        del data[rng.randrange(len(data) + 1):]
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
            data[item + 4:item + 6] = rng.choice([0, 1, 0xFFFF, rng.getrandbits(16)]).to_bytes(2, "little")
    elif how == 5:  # the header of one packet on the body of another
        data = data[:10] + valid_packet(rng)[10:]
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
        matching = [i for i in PARAMETERS if names[position:position + len(columns(i))] == columns(i)]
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
            processor.process_packets(stream[start:start + batch_size])
        except ValueError:
            raised += 1
        end = start + batch_size
        if end % flush_every == 0 or end >= len(stream):
            for identifier in processor.get_parameter_set_identifiers():
                rows += check_table(processor.get_parameter_set(identifier).flush_to_arrow_table())
    return rows, raised


def statistics(processor):
    s = processor.statistics
    return {name: getattr(s, name) for name in dir(s) if not name.startswith("_")
            and isinstance(getattr(s, name), int)}


@pytest.fixture(scope="module")
def devices():
    return parameter_map(*[(i, name, descriptor(key)) for i, (name, key) in PARAMETERS.items()])


@pytest.mark.parametrize("seed", [1, 2])
def test_hostile_packets_are_counted_and_never_corrupt_a_table(devices, seed):
    stream = hostile_stream(seed)
    processor = kvar.StreamProcessor(devices, silent_errors=True)
    rows, raised = decode_all(processor, stream, batch_size=250)
    assert raised == 0

    s = processor.statistics
    short = sum(len(packet) < 10 for packet in stream)
    received = (s.received_identifier_packets + s.received_data_packets + s.received_unresolved_data_packets
                + s.received_events_packets + s.received_other_packets)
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


def test_sets_announced_but_never_fed_cost_a_few_hundred_bytes_per_slot(tmp_path):
    # One buffer reserved per slot on announcement made this over 1 KiB.
    results = tmp_path / "results.json"
    env = {**os.environ, "PYTHONPATH": str(Path(__file__).parent)}
    result = subprocess.run([sys.executable, "-c", SILENT_SETS, str(results)], cwd=tmp_path, env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    outcome = json.loads(results.read_text())
    assert outcome["sets"] == 16384
    assert outcome["bytes_per_slot"] < 512
