"""Decoding simulated device streams: time base, losses, resets, events,
collisions, parameters missing from the map, and one stream per sender."""

import itertools
import re
import struct
from dataclasses import replace
from pathlib import Path

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from packets import data_packet, event_packet, identifier_packet, set_hash

from kvar_stream import DeviceDecoder, Duration, PacketBatch, ParameterMap, load_map
from kvar_stream.mapfile import Parameter, SetSpec
from kvar_stream.simulator import Simulation, simulate

VEHICLE = load_map(Path(__file__).parents[1] / "examples" / "vehicle.toml")


class Collect:
    """A simulator sink that keeps the packets with their capture times."""

    def __init__(self):
        self.packets, self.times = [], []

    def write(self, packets, capture_ns):
        self.packets += packets
        self.times += list(capture_ns)


def stream(parameter_map, **options):
    """The packets and capture times of a simulated device (5 s unless told)."""
    sink = Collect()
    simulate(parameter_map, None, Simulation(**{"duration": Duration.parse("5 s"), **options}), sinks=[sink])
    return sink.packets, sink.times


def decode(batches, parameter_map, **options):
    """The tables by output name, the summary and the warnings."""
    warnings = []
    decoder = DeviceDecoder(parameter_map, on_warning=warnings.append, **options)
    pieces = []
    for batch in batches:
        decoder.decode(batch)
        pieces += decoder.collect()
    pieces += decoder.finish()
    tables = {}
    for piece in pieces:
        tables.setdefault(piece.key, []).append(piece.table)
    return {key: pa.concat_tables(parts) for key, parts in tables.items()}, decoder.summary(), warnings


def decode_stream(parameter_map, packets, times=None, source="10.0.0.2:5005", **options):
    return decode([PacketBatch.from_packets(packets, times, source)], parameter_map, **options)


def set_summary(summary, name):
    return next(entry for entry in summary.sets if entry.name == name)


def test_the_tables_keep_the_modules_columns_and_add_the_time_base():
    start = 2**32 - 2000  # the device clock wraps 2 s into the stream
    tables, summary, _ = decode_stream(VEHICLE, *stream(VEHICLE, clock_start=start))
    engine = tables["engine"]
    assert engine.column_names == [
        "__source",
        "__timestamp",
        "__sequence_number",
        "__device_time",
        "__sequence",
        "__epoch",
        "__time",
        "__capture_time",
        "__wall_time",
        "rpm",
        "coolant",
        "running",
    ]
    assert engine.column("__source").type == pa.dictionary(pa.int32(), pa.utf8())
    assert set(engine.column("__source").to_pylist()) == {"10.0.0.2:5005"}
    assert engine.schema.field("coolant").metadata == {b"unit": b"degC", b"description": b"Coolant temperature"}
    device_time = engine.column("__device_time").to_numpy()
    assert device_time.tolist() == [start + 100 * n for n in range(engine.num_rows)]
    assert engine.column("__timestamp").to_pylist() == [t % 2**32 for t in device_time.tolist()]
    assert engine.column("__time").type == pa.duration("ms")
    assert engine.column("__time").cast(pa.int64()).to_pylist() == device_time.tolist()
    # Anchored to the capture clock: within the simulated network delay.
    delay = (
        engine.column("__capture_time").cast(pa.int64()).to_numpy()
        - engine.column("__wall_time").cast(pa.int64()).to_numpy()
    )
    assert delay.min() >= 0 and delay.max() < 500_000
    losses = set_summary(summary, "engine").losses
    assert (losses.clock_wraps, losses.lost, losses.resets) == (1, 0, 0)
    assert tables["imu"].column_names[-4:] == ["accel_x", "accel_y", "accel_z", "tick"]


def test_native_names_and_physical_values():
    packets, times = stream(VEHICLE)
    plain, _, _ = decode_stream(VEHICLE, packets, times)
    native, _, _ = decode_stream(VEHICLE, packets, times, names="native", physical=True)
    assert native["imu"].column_names[-4:] == ["accel.x", "accel.y", "accel.z", "21"]
    assert native["imu"].column("accel.x").to_pylist() == pytest.approx(
        [value * 0.001 for value in plain["imu"].column("accel_x").to_pylist()]
    )
    assert plain["imu"].schema.field("accel_x").metadata[b"scale"] == b"0.001"
    assert b"scale" not in native["imu"].schema.field("accel.x").metadata


@pytest.mark.parametrize("effect, count", [("loss", "lost"), ("duplicate", "duplicates"), ("reorder", "reordered")])
def test_network_effects_are_reported(effect, count):
    imu = replace(VEHICLE, sets=(VEHICLE.sets[1],))
    clean = decode_stream(imu, *stream(imu))[0]["imu"]
    tables, summary, _ = decode_stream(imu, *stream(imu, seed=3, **{effect: 0.05}))
    received = tables["imu"].column("__sequence").to_numpy()
    report = set_summary(summary, "imu").losses
    sent = clean.num_rows
    distinct = len(np.unique(received))
    truth = {
        "lost": sent - distinct,
        "duplicates": len(received) - distinct,
        "reordered": int(np.count_nonzero(received[1:] < np.maximum.accumulate(received)[:-1])),
    }
    assert received.min() == 0 and received.max() == sent - 1
    assert getattr(report, count) == truth[count] > 0
    assert report.expected == sent


def loss_truth(sequences):
    """The loss report of one run without resets, counted the slow way."""
    seen, highest, duplicates, reordered = set(), None, 0, 0
    for number in sequences:
        if number in seen:
            duplicates += 1
        elif highest is not None and number < highest:
            reordered += 1
        seen.add(number)
        highest = number if highest is None else max(highest, number)
    low, high = min(seen), max(seen)
    missing = [number for number in range(low, high + 1) if number not in seen]
    gaps = sum(1 for at, number in enumerate(missing) if at == 0 or missing[at - 1] != number - 1)
    return {
        "expected": high - low + 1,
        "lost": len(missing),
        "gaps": gaps,
        "duplicates": duplicates,
        "reordered": reordered,
    }


@settings(max_examples=60, deadline=None)
@given(st.lists(st.integers(-40, 90), min_size=1, max_size=300))
def test_the_loss_report_matches_a_slow_count(steps):
    # Sequence numbers that wander forward with gaps, late packets and
    # repeats, never so far back that the decoder would take a restart.
    sequences, number = [], 1000
    for step in steps:
        number = max(number + (step if step <= 64 else step - 64), 0)
        if sequences and sequences[-1] - number > 64:
            number = sequences[-1] - 64
        sequences.append(number)
    identifier = set_hash([1])
    packets = [identifier_packet([(1, 2)])] + [
        data_packet(identifier, number, number % 2**16, b"\0\0") for number in sequences
    ]
    parameter_map = ParameterMap((Parameter(1, "value", "u16"),))
    _, summary, _ = decode_stream(parameter_map, packets)
    report = summary.sets[0].losses
    assert {key: getattr(report, key) for key in ("expected", "lost", "gaps", "duplicates", "reordered")} == loss_truth(
        sequences
    )
    assert report.resets == 0


def test_a_device_reset_starts_a_new_epoch():
    tables, summary, _ = decode_stream(VEHICLE, *stream(VEHICLE, resets=(Duration.parse("3 s"),)))
    power = tables["power"]  # two packets a second: the restart is told by the capture clock
    epoch = power.column("__epoch").to_numpy()
    first_after = int(np.argmax(epoch == 1))
    assert epoch.tolist() == [0] * first_after + [1] * (power.num_rows - first_after)
    assert power.column("__sequence").to_pylist()[first_after] == 0
    for key in ("engine", "imu", "power"):
        losses = set_summary(summary, key).losses
        assert (losses.resets, losses.lost, losses.duplicates) == (1, 0, 0)


@pytest.mark.parametrize("parameter_map", [VEHICLE, ParameterMap()], ids=["with-map", "without-map"])
def test_one_device_reset_is_one_reset_of_each_set_and_one_in_the_totals(parameter_map):
    # Without a map there is no tick: the capture shows what the clock did.
    _, summary, _ = decode_stream(parameter_map, *stream(VEHICLE, resets=(Duration.parse("3 s"),)))
    assert len(summary.sets) == 3
    for entry in summary.sets:
        assert (entry.losses.resets, entry.losses.duplicates, entry.losses.lost) == (1, 0, 0)
    document = summary.to_json()
    assert document["losses"]["resets"] == document["sources"][0]["losses"]["resets"] == 1
    assert document["losses"]["received"] == sum(entry.rows for entry in summary.sets)


@pytest.mark.parametrize(
    "first_sequence, cause",
    [
        (0, "the device sends data before it announces the set (send the identifier packet first)"),
        (500, "(the capture began while the device was sending)"),
    ],
    ids=["from-the-start", "mid-stream"],
)
def test_data_packets_before_their_sets_identifier_are_named_in_one_line(first_sequence, cause):
    identifier = set_hash([1])
    early = [data_packet(identifier, 10 * n, first_sequence + n, b"\1\0") for n in range(19)]
    later = [data_packet(identifier, 10 * n, first_sequence + n, b"\1\0") for n in range(19, 59)]
    parameter_map = ParameterMap((Parameter(1, "value", "u16"),))
    _, summary, warnings = decode_stream(parameter_map, early + [identifier_packet([(1, 2)])] + later)
    assert summary.counters.received_unresolved_data_packets == 19
    assert warnings == [
        f"10.0.0.2:5005: set set_{identifier:04X} (0x{identifier:04X}): 19 data packets came before its "
        f"identifier packet and could not be decoded{': ' if first_sequence == 0 else ' '}{cause}"
    ]


def test_events_are_decoded_and_named_by_source():
    tables, summary, _ = decode_stream(VEHICLE, *stream(VEHICLE, events=Duration.parse("1 s")))
    events = tables["events"]
    assert events.column_names[:2] == ["__source", "event_id"]
    assert events.column("event_id").to_pylist() == [1, 2, 3, 1, 2]
    assert events.column("sequence").to_pylist() == [0, 0, 0, 1, 1]
    assert events.column("payload").to_pylist() == [f"event {n}".encode() for n in range(5)]
    assert events.column("timestamp").to_pylist() == [1000 * n for n in range(1, 6)]
    assert summary.events == 5 == summary.counters.received_events_packets


def test_events_the_map_declares_are_named():
    from kvar_stream.mapfile import EventSpec

    named = replace(VEHICLE, events=(EventSpec(1, "door_open"), EventSpec(3, "overheated", "i16")))
    tables, _, _ = decode_stream(named, *stream(VEHICLE, events=Duration.parse("1 s")))
    events = tables["events"]
    assert events.column_names[:3] == ["__source", "event_id", "event"]
    assert events.column("event").to_pylist() == ["door_open", None, "overheated", "door_open", None]


@pytest.mark.parametrize(
    "removed, raw_type",
    [(10, pa.uint16()), (11, pa.uint32()), (20, pa.binary(6))],
    ids=["u16", "f32-bits", "struct-bytes"],
)
def test_a_parameter_missing_from_the_map_is_decoded_raw(removed, raw_type):
    packets, times = stream(VEHICLE)
    full, _, _ = decode_stream(VEHICLE, packets, times, source="")
    partial = replace(VEHICLE, parameters=tuple(p for p in VEHICLE.parameters if p.id != removed))
    tables, summary, warnings = decode_stream(partial, packets, times, source="")
    key = "engine" if removed < 20 else "imu"
    column = tables[key].column(f"param_{removed}")
    assert column.type == raw_type
    assert tables[key].schema.field(f"param_{removed}").metadata == {b"raw": b"true"}
    parameter = VEHICLE.parameter(removed)
    expected = {
        10: lambda t: t.column("rpm").to_pylist(),
        11: lambda t: [struct.unpack("<I", struct.pack("<f", v))[0] for v in t.column("coolant").to_pylist()],
        20: lambda t: [struct.pack("<3h", *row) for row in zip(*(t.column(f"accel_{a}").to_pylist() for a in "xyz"))],
    }[removed]
    assert column.to_pylist() == expected(full[key])
    assert set_summary(summary, key).unmapped == [removed]
    assert warnings == [
        f"set 0x{set_hash(VEHICLE.sets[0 if key == 'engine' else 1].parameters):04X}: parameter "
        f"{removed} ({parameter.size} bytes) is not in the map; decoded raw as param_{removed}"
    ]


def test_a_size_that_differs_from_the_maps_type_is_decoded_raw():
    wrong = replace(VEHICLE, parameters=tuple(replace(p, type="u32") if p.id == 30 else p for p in VEHICLE.parameters))
    tables, summary, _ = decode_stream(wrong, *stream(VEHICLE))
    assert tables["power"].column("param_30").type == pa.uint16()
    assert summary.counters.data_decoding_errors == 0


# Two single-parameter sets whose identifiers collide.
COLLIDING = (5155, 65536)
BOTH = ParameterMap(
    (Parameter(COLLIDING[0], "speed", "u16"), Parameter(COLLIDING[1], "altitude", "f64")),
    (SetSpec("before", (COLLIDING[0],)), SetSpec("after", (COLLIDING[1],))),
    Duration.parse("1 ms"),
)


def test_a_layout_announced_again_is_a_collision_and_decoded_anew():
    assert set_hash([COLLIDING[0]]) == set_hash([COLLIDING[1]])
    # The device runs one firmware, then (restarted) the other.
    first = stream(replace(BOTH, sets=BOTH.sets[:1]))
    second = stream(replace(BOTH, sets=BOTH.sets[1:]), start_ns=Simulation().start_ns + 6 * 10**9)
    tables, summary, warnings = decode([PacketBatch.from_packets(*first), PacketBatch.from_packets(*second)], BOTH)
    assert summary.sources[0].collision_count == len(summary.collisions) == 1
    assert summary.counters.data_decoding_errors == 0
    # 5 s at 100 ms each, both ends included.
    assert (tables["before"].num_rows, tables["after"].num_rows) == (51, 51)
    assert tables["after"].column("altitude").to_pylist()[0] == 20.0
    assert any("announced again with another layout" in message for message in warnings)


def test_layouts_that_flip_back_and_forth_keep_two_outputs_and_bounded_lists():
    identifier = set_hash([COLLIDING[0]])
    packets = []
    for flip in range(500):
        index, size = (COLLIDING[0], 2) if flip % 2 == 0 else (COLLIDING[1], 8)
        packets += [identifier_packet([(index, size)]), data_packet(identifier, flip, flip, b"\1" * size)]
    tables, summary, _ = decode_stream(BOTH, packets)
    assert sorted(tables) == ["after", "before"]
    assert (tables["before"].num_rows, tables["after"].num_rows) == (250, 250)
    source = summary.sources[0]
    assert source.collision_count == 499
    assert len(source.collisions) == 100
    assert len(source.sets) == 2


def two_devices(parameter_map):
    """Two identical devices interleaved as a collector receives them."""
    first, first_times = stream(parameter_map, seed=1, loss=0.02)
    second, second_times = stream(
        parameter_map, seed=2, reorder=0.02, clock_start=50_000, start_ns=Simulation().start_ns + 1_000_000
    )
    order = np.argsort(np.array(first_times + second_times), kind="stable")
    packets = first + second
    sources = ["10.0.0.2:5005"] * len(first) + ["10.0.0.3:5005"] * len(second)
    times = first_times + second_times
    merged = PacketBatch.from_packets(
        [packets[at] for at in order], [times[at] for at in order], [sources[at] for at in order]
    )
    return merged, (first, first_times), (second, second_times)


def test_each_sender_is_decoded_as_if_alone():
    merged, first, second = two_devices(VEHICLE)
    tables, summary, _ = decode([merged], VEHICLE)
    for source, (packets, times) in (("10.0.0.2:5005", first), ("10.0.0.3:5005", second)):
        alone_tables, alone, _ = decode_stream(VEHICLE, packets, times, source=source)
        mine = next(entry for entry in summary.sources if entry.source == source)
        assert mine == alone.sources[0]
        for key, table in alone_tables.items():
            rows = tables[key].filter(pc.equal(tables[key].column("__source").cast(pa.utf8()), source))
            assert rows.equals(table.combine_chunks())
    assert (
        summary.counters
        == alone.counters + next(entry for entry in summary.sources if entry.source == "10.0.0.2:5005").counters
    )


def test_merged_sources_are_one_stream():
    merged, _, _ = two_devices(VEHICLE)
    _, summary, _ = decode([merged], VEHICLE, merge_sources=True)
    assert [source.source for source in summary.sources] == [""]
    # Two devices' counters in one stream look like endless restarts.
    assert set_summary(summary, "imu").losses.resets > 10


def test_time_columns_that_do_not_fit_become_null():
    # A tick of a day: 2**32 ticks of it are far beyond 64-bit nanoseconds.
    parameter_map = ParameterMap((Parameter(1, "value", "u8"),), tick=Duration.parse("86400 s"))
    identifier = set_hash([1])
    packets = [
        identifier_packet([(1, 1)]),
        data_packet(identifier, 2**32 - 1, 0, b"\7"),
        data_packet(identifier, 5, 1, b"\7"),
    ]
    tables, _, _ = decode_stream(parameter_map, packets, [10**18, 10**18 + 1, 10**18 + 2])
    table = next(iter(tables.values()))
    assert table.column("__device_time").to_pylist() == [2**32 - 1, 2**32 + 5]
    assert table.column("__wall_time").null_count == 2
    # In seconds, the tick's coarsest unit, they still fit.
    assert table.column("__time").type == pa.duration("s")
    assert table.column("__time").cast(pa.int64()).to_pylist() == [(2**32 - 1) * 86400, (2**32 + 5) * 86400]


def test_a_tick_that_does_not_fit_the_capture_is_named():
    # The device counts microseconds; the map says milliseconds.
    micro = replace(VEHICLE, tick=Duration.parse("1 us"))
    packets, times = stream(micro, duration=Duration.parse("2 s"))
    _, summary, warnings = decode_stream(VEHICLE, packets, times)
    mismatches = [message for message in warnings if "the tick that fits is 1 us" in message]
    assert len(mismatches) == 3 and mismatches == summary.warnings[-3:]
    _, _, none = decode_stream(micro, packets, times)
    assert not any("tick that fits" in message for message in none)


def test_packets_that_cannot_be_decoded_are_counted():
    identifier = set_hash([1])
    parameter_map = ParameterMap((Parameter(1, "value", "u16"),))
    packets = [
        b"\2\0",
        identifier_packet([(1, 2)], identifier=identifier ^ 1),  # too short; wrong hash
        data_packet(identifier, 0, 0, b"\0\0"),  # not announced yet
        identifier_packet([(1, 2)]),
        data_packet(identifier, 1, 1, b"\0"),  # wrong size
        data_packet(identifier, 2, 2, b"\0\0"),
        event_packet(7),
        b"\x09" + bytes(9),
    ]
    _, summary, _ = decode_stream(parameter_map, packets)
    counters = summary.counters
    assert (
        counters.other_errors,
        counters.identifier_decoding_errors,
        counters.received_unresolved_data_packets,
        counters.data_decoding_errors,
        counters.received_data_packets,
        counters.received_events_packets,
        counters.received_other_packets,
    ) == (1, 1, 1, 1, 2, 1, 1)
    assert counters.errors == 3 and summary.sets[0].rows == 1


@pytest.mark.parametrize(
    "size, value_type, offset, refused",
    [
        (4, "u8", 3, None),
        (1, "u64", 0, "column value (u64, 8 bytes at offset 0) lies outside it"),
        (4, "u8", 4, "column value (u8, 1 bytes at offset 4) lies outside it"),
        (4, "u16", 1_000_000, "column value (u16, 2 bytes at offset 1000000) lies outside it"),
        (4, "u16", 2**64 - 1, "column value (u16, 2 bytes at offset 18446744073709551615) lies outside it"),
        (4, "u128", 0, "column value has no known type: u128"),
        (4, "unknown", 0, "column value has no known type: unknown"),
    ],
)
def test_the_engine_refuses_columns_outside_their_parameter(size, value_type, offset, refused):
    from kvar_stream import _engine
    from kvar_stream.decoder import engine_config

    config = engine_config(ParameterMap((Parameter(1, "value", "u32"),)))
    parameters = config.parameters
    columns = parameters[0].columns
    columns[0].type, columns[0].offset = value_type, offset
    parameters[0].columns, parameters[0].size = columns, size
    config.parameters = parameters
    if refused is None:
        _engine.Engine(config)
    else:
        with pytest.raises(ValueError, match=re.escape(f"parameter value (id 1, {size} bytes): {refused}")):
            _engine.Engine(config)


def test_what_a_peer_can_make_the_engine_keep_is_bounded():
    from kvar_stream import _engine
    from kvar_stream.decoder import engine_config
    from kvar_stream.summary import from_engine

    config = engine_config(VEHICLE)
    config.limits.sources, config.limits.layouts, config.limits.idle_layouts, config.limits.warnings = 3, 4, 1, 5
    engine = _engine.Engine(config)
    packets, sources = [], []
    # Ten senders, each announcing three layouts of its own under one identifier.
    for sender in range(10):
        for index in range(3):
            packets.append(identifier_packet([(1000 + 10 * sender + index, 1)], identifier=0x1234))
            sources.append(f"10.0.0.{sender}:5005")
    # Identifiers that do not match their indices are refused before any layout is kept.
    batch = PacketBatch.from_packets(packets, None, sources)
    engine.feed(
        np.frombuffer(batch.data, np.uint8), batch.offsets, batch.lengths, None, batch.sources, list(batch.names)
    )
    summary = from_engine(engine.summary(), None, None)
    assert len(summary.sources) == 3 and summary.refused_packets == 21
    assert summary.counters.identifier_decoding_errors == 9

    engine = _engine.Engine(config)
    good = [identifier_packet([(1000 + number, 1)]) for number in range(8)]
    batch = PacketBatch.from_packets(good, None, "10.0.0.1:5005")
    engine.feed(
        np.frombuffer(batch.data, np.uint8), batch.offsets, batch.lengths, None, batch.sources, list(batch.names)
    )
    summary = from_engine(engine.summary(), None, None)
    assert summary.counters.identifier_decoding_errors == 4  # beyond the four layouts
    assert len(summary.sources[0].sets) == 4
    assert len(summary.warnings) == 5
    assert engine.summary()["dropped_warnings"] > 0


DEVICE = "10.9.9.9:5005"  # after the others in name order as in arrival order


def device_packets(count):
    """A device that announces a set of one u16 and sends count data packets."""
    identifier = set_hash([1])
    return [identifier_packet([(1, 2)])] + [data_packet(identifier, n, n, b"\1\0") for n in range(count)]


def garbage(sender, count=3):
    return [(b"\xee" * 12, f"10.9.0.{sender}:4000") for _ in range(count)]


def valid(sender, count):
    return [(packet, f"10.8.0.{sender}:4000") for packet in device_packets(count)]


def interleaved(device, others):
    """The device's packets with one of the others' after each."""
    return [packet for pair in itertools.zip_longest(device, others) for packet in pair if packet is not None]


# (packets and senders in arrival order; packets refused): three slots, the device last to come.
CROWDS = {
    "garbage-holds-every-slot": (
        [packet for sender in range(3) for packet in garbage(sender)]
        + [(packet, DEVICE) for packet in device_packets(100)],
        3,
    ),
    "spoofed-ports-keep-coming": (
        interleaved(
            [(packet, DEVICE) for packet in device_packets(100)],
            [packet for sender in range(300) for packet in garbage(sender, 1)],
        ),
        298,
    ),
    "senders-of-a-few-valid-packets": (
        [packet for sender in range(3) for packet in valid(sender, 2)]
        + [(packet, DEVICE) for packet in device_packets(100)],
        3,
    ),
}


def test_events_are_handed_out_before_their_payloads_pass_the_bound():
    from kvar_stream import _engine
    from kvar_stream.decoder import engine_config

    config = engine_config(VEHICLE)
    config.limits.event_bytes = 10
    engine = _engine.Engine(config)
    payloads = [bytes([n]) * 4 for n in range(5)] + [b"x" * 11]
    packets = [event_packet(7, 10 * n, n, payload) for n, payload in enumerate(payloads)]
    batch = PacketBatch.from_packets(packets)
    engine.feed(np.frombuffer(batch.data, np.uint8), batch.offsets, batch.lengths)
    handed = [table.to_pyarrow() for key, _, _, table in engine.collect(False) if key == "events"]
    # Two events of 4 bytes fit in 10: each pair goes out before the next event comes in.
    assert [table.num_rows for table in handed] == [2, 2]
    handed += [table.to_pyarrow() for key, _, _, table in engine.collect(True) if key == "events"]
    assert [value for table in handed for value in table.column("payload").to_pylist()] == payloads[:5]
    counters = engine.summary()["sources"][0]["counters"]
    assert counters.event_decoding_errors == 1 and counters.received_events_packets == 6


@pytest.mark.parametrize(
    "python, native",
    [("Counters", "Counters"), ("LossReport", "LossReport"), ("CaptureStats", "CaptureStats")],
)
def test_the_engines_records_and_the_summarys_have_the_same_fields(python, native):
    from dataclasses import fields

    from kvar_stream import _engine, summary

    assert {item.name for item in fields(getattr(summary, python))} == {
        name for name in dir(getattr(_engine, native)) if not name.startswith("_")
    }


def test_the_engines_settings_refuse_what_they_do_not_know():
    from kvar_stream import _engine
    from kvar_stream.decoder import engine_config

    config = engine_config(VEHICLE)
    with pytest.raises(AttributeError):
        config.limits.source = 3
    with pytest.raises(AttributeError):
        config.merge_source = True
    with pytest.raises(TypeError):
        config.window = 1.5
    with pytest.raises(TypeError):
        config.native_names = "yes"
    column = _engine.ColumnSpec()
    column.type = "bool"
    with pytest.raises(ValueError, match="no limits"):
        column.limits = (0, 1)


@pytest.mark.parametrize("packets, refused", list(CROWDS.values()), ids=list(CROWDS))
def test_senders_that_sent_no_valid_data_make_way_for_a_device_that_does(packets, refused):
    from kvar_stream import _engine
    from kvar_stream.decoder import engine_config
    from kvar_stream.summary import from_engine

    parameter_map = ParameterMap((Parameter(1, "value", "u16"),))
    config = engine_config(parameter_map)
    config.limits.sources = 3
    engine = _engine.Engine(config)
    batch = PacketBatch.from_packets([packet for packet, _ in packets], None, [sender for _, sender in packets])
    engine.feed(
        np.frombuffer(batch.data, np.uint8), batch.offsets, batch.lengths, None, batch.sources, list(batch.names)
    )
    rows = [table for _, source, identifier, table in engine.collect(True) if identifier is not None]
    summary = from_engine(engine.summary(), None, None)
    device = next(source for source in summary.sources if source.source == DEVICE)
    assert device.sets[0].rows == 100
    assert summary.refused_packets == refused
    assert summary.packets == len(packets)
    # What the senders let go had decoded is handed out all the same.
    assert sum(table.num_rows for table in rows) == sum(packet[0] == 2 for packet, _ in packets)


def test_senders_that_proved_themselves_keep_their_slots():
    from kvar_stream import _engine
    from kvar_stream.decoder import engine_config
    from kvar_stream.summary import from_engine

    config = engine_config(ParameterMap((Parameter(1, "value", "u16"),)))
    config.limits.sources = 3
    engine = _engine.Engine(config)
    packets = [packet for sender in range(4) for packet in valid(sender, 20)]
    batch = PacketBatch.from_packets([packet for packet, _ in packets], None, [sender for _, sender in packets])
    engine.feed(
        np.frombuffer(batch.data, np.uint8), batch.offsets, batch.lengths, None, batch.sources, list(batch.names)
    )
    summary = from_engine(engine.summary(), None, None)
    assert [source.sets[0].rows for source in summary.sources] == [20, 20, 20]
    assert summary.refused_packets == 21  # the fourth sender's, all of them
    assert summary.warnings[0].startswith("10.8.0.3:4000: more than 3 senders:")


LAYOUTS = [[(1, 2)], [(1, 4)], [(COLLIDING[0], 2)], [(COLLIDING[1], 8)], [(7, 3), (8, 1)], [(20, 6), (21, 4)]]


@st.composite
def sessions(draw):
    """Packets from three senders: identifier packets of a few layouts (some
    colliding, some with sizes the map disagrees with), data packets of the
    right and wrong sizes, events, short and foreign packets, random bytes."""
    packets, sources = [], []
    for _ in range(draw(st.integers(1, 120))):
        kind = draw(st.sampled_from(["identifier", "data", "data", "data", "event", "noise"]))
        layout = draw(st.sampled_from(LAYOUTS))
        identifier = set_hash(index for index, _ in layout)
        if kind == "identifier":
            packet = identifier_packet(layout)
        elif kind == "data":
            size = sum(size for _, size in layout) + draw(st.sampled_from([0, 0, 0, -1, 1]))
            packet = data_packet(
                identifier,
                draw(st.integers(0, 2**32 - 1)),
                draw(st.integers(0, 2**16 - 1)),
                draw(st.binary(min_size=max(size, 0), max_size=max(size, 0))),
            )
        elif kind == "event":
            packet = event_packet(draw(st.integers(0, 65535)), payload=draw(st.binary(max_size=20)))
        else:
            packet = draw(st.binary(max_size=40))
        packets.append(packet)
        sources.append(draw(st.sampled_from(["10.0.0.1:1", "10.0.0.2:1", "[2001:db8::1]:1"])))
    return packets, sources, draw(st.lists(st.integers(0, len(packets)), max_size=3))


@settings(max_examples=150, deadline=None)
@given(sessions())
def test_any_packets_are_each_counted_once_and_every_row_comes_out(session):
    packets, sources, cuts = session
    decoder = DeviceDecoder(VEHICLE)
    pieces = []
    bounds = [0, *sorted(cuts), len(packets)]
    for start, stop in itertools.pairwise(bounds):
        if start < stop:
            decoder.decode(PacketBatch.from_packets(packets[start:stop], None, sources[start:stop]))
            pieces += decoder.collect(everything=start % 2 == 0)
    pieces += decoder.finish()
    summary = decoder.summary()
    for source in summary.sources:
        counters = source.counters
        assert source.packets == sources.count(source.source)
        assert source.packets == (
            counters.received_events_packets
            + counters.received_identifier_packets
            + counters.received_data_packets
            + counters.received_unresolved_data_packets
            + counters.received_other_packets
            + counters.other_errors
        )
        assert counters.received_events_packets == source.events
    rows = {}
    for piece in pieces:
        piece.table.validate(full=True)
        if piece.identifier is not None:
            rows[piece.source] = rows.get(piece.source, 0) + piece.table.num_rows
    for source in summary.sources:
        accepted = source.counters.received_data_packets - source.counters.data_decoding_errors
        assert rows.get(source.source, 0) == accepted == sum(entry.rows for entry in source.sets)
