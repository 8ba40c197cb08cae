"""Decoding simulated captures: time base, losses, resets, events, collisions
and parameters missing from the map."""

import struct
from dataclasses import replace
from pathlib import Path

import numpy as np
import pyarrow as pa
import pytest

from kvar_stream import CaptureReader, Decoder, Duration, ParameterMap, Simulation, load_map, simulate
from kvar_stream.mapfile import Parameter, SetSpec
from packets import set_hash

VEHICLE = load_map(Path(__file__).parents[1] / "examples" / "vehicle.toml")
ENGINE = VEHICLE.sets[0]


def one_set(parameter_map, named_set):
    return replace(parameter_map, sets=(named_set,))


def capture(tmp_path, parameter_map, name="capture.pcapng", **options):
    path = tmp_path / name
    simulate(parameter_map, path, Simulation(**{"duration": Duration.parse("5 s"), **options}))
    return path


def decode(path, parameter_map, **options):
    """The decoded tables by key, the decoder's summary and its warnings."""
    decoder = Decoder(parameter_map, **options)
    pieces = {}
    for batch in CaptureReader(path):
        for piece in decoder.decode(batch)[0]:
            pieces.setdefault(piece.key, []).append(piece.table)
    return {key: pa.concat_tables(tables) for key, tables in pieces.items()}, decoder.summary()


def set_summary(summary, key):
    return next(named_set for named_set in summary["sets"] if named_set["name"] == key)


def test_the_tables_keep_the_modules_columns_and_add_the_time_base(tmp_path):
    start = 2**32 - 2000  # the device clock wraps 2 s into the capture
    tables, summary = decode(capture(tmp_path, VEHICLE, clock_start=start), VEHICLE)
    engine = tables["engine"]
    assert engine.column_names == ["__timestamp", "__sequence_number", "__device_time", "__sequence", "__epoch",
                                   "__time", "__capture_time", "__wall_time", "rpm", "coolant", "running"]
    assert engine.schema.field("coolant").metadata == {b"unit": b"degC", b"description": b"Coolant temperature"}
    device_time = engine.column("__device_time").to_numpy()
    assert device_time.tolist() == [start + 100 * n for n in range(engine.num_rows)]
    assert engine.column("__timestamp").to_pylist() == [t % 2**32 for t in device_time.tolist()]
    assert engine.column("__time").type == pa.duration("ms")
    # Anchored to the capture: within the simulated network delay.
    delay = (engine.column("__capture_time").cast(pa.int64()).to_numpy()
             - engine.column("__wall_time").cast(pa.int64()).to_numpy())
    assert delay.min() >= 0 and delay.max() < 500_000
    losses = set_summary(summary, "engine")["losses"]
    assert (losses["clock_wraps"], losses["lost"], losses["resets"]) == (1, 0, 0)
    assert tables["imu"].column_names[-4:] == ["accel_x", "accel_y", "accel_z", "tick"]


def test_native_names_and_physical_values(tmp_path):
    path = capture(tmp_path, VEHICLE)
    plain, _ = decode(path, VEHICLE)
    native, _ = decode(path, VEHICLE, names="native", physical=True)
    assert native["imu"].column_names[-4:] == ["accel.x", "accel.y", "accel.z", "21"]
    assert native["imu"].column("accel.x").to_pylist() == pytest.approx(
        [value * 0.001 for value in plain["imu"].column("accel_x").to_pylist()])
    assert plain["imu"].schema.field("accel_x").metadata[b"scale"] == b"0.001"


@pytest.mark.parametrize("effect, count", [("loss", "lost"), ("duplicate", "duplicates"), ("reorder", "reordered")])
def test_network_effects_are_reported(tmp_path, effect, count):
    imu = one_set(VEHICLE, VEHICLE.sets[1])
    clean = decode(capture(tmp_path, imu, "clean.pcapng"), imu)[0]["imu"]
    tables, summary = decode(capture(tmp_path, imu, seed=3, **{effect: 0.05}), imu)
    received = tables["imu"].column("__sequence").to_numpy()
    report = set_summary(summary, "imu")["losses"]
    sent = clean.num_rows
    distinct = len(np.unique(received))
    truth = {"lost": sent - distinct, "duplicates": len(received) - distinct,
             "reordered": int(np.count_nonzero(received[1:] < np.maximum.accumulate(received)[:-1]))}
    assert received.min() == 0 and received.max() == sent - 1
    assert report[count] == truth[count] > 0
    assert report["expected"] == sent
    assert all(report[other] == 0 for other in ("lost", "duplicates", "reordered", "resets") if other != count
               and not (effect == "duplicate" and other == "reordered"))


def test_a_device_reset_starts_a_new_epoch(tmp_path):
    tables, summary = decode(capture(tmp_path, VEHICLE, resets=(Duration.parse("3 s"),)), VEHICLE)
    power = tables["power"]  # two packets a second: the restart is told by the capture clock
    epoch = power.column("__epoch").to_numpy()
    first_after = int(np.argmax(epoch == 1))
    assert epoch.tolist() == [0] * first_after + [1] * (power.num_rows - first_after)
    assert power.column("__sequence").to_pylist()[first_after] == 0
    for key in ("engine", "imu", "power"):
        losses = set_summary(summary, key)["losses"]
        assert (losses["resets"], losses["lost"], losses["duplicates"]) == (1, 0, 0)


def test_events_are_decoded(tmp_path):
    path = capture(tmp_path, VEHICLE, events=Duration.parse("1 s"))
    decoder = Decoder(VEHICLE)
    events = [table for batch in CaptureReader(path) if (table := decoder.decode(batch)[1]) is not None]
    table = pa.concat_tables(events)
    assert table.column("event_id").to_pylist() == [1, 2, 3, 1, 2]
    assert table.column("sequence").to_pylist() == [0, 0, 0, 1, 1]
    assert table.column("payload").to_pylist() == [f"event {n}".encode() for n in range(5)]
    assert table.column("timestamp").to_pylist() == [1000 * n for n in range(1, 6)]


@pytest.mark.parametrize("removed, raw_type", [(10, pa.uint16()), (11, pa.uint32()), (20, pa.binary(6))],
                         ids=["u16", "f32-bits", "struct-bytes"])
def test_a_parameter_missing_from_the_map_is_decoded_raw(tmp_path, removed, raw_type):
    path = capture(tmp_path, VEHICLE)
    full, _ = decode(path, VEHICLE)
    partial = replace(VEHICLE, parameters=tuple(p for p in VEHICLE.parameters if p.id != removed))
    warnings = []
    tables, summary = decode(path, partial, on_warning=warnings.append)
    key = "engine" if removed < 20 else "imu"
    column = tables[key].column(f"param_{removed}")
    assert column.type == raw_type
    parameter = VEHICLE.parameter(removed)
    expected = {10: lambda t: t.column("rpm").to_pylist(),
                11: lambda t: [struct.unpack("<I", struct.pack("<f", v))[0] for v in t.column("coolant").to_pylist()],
                20: lambda t: [struct.pack("<3h", *row) for row in zip(*(t.column(f"accel_{a}").to_pylist()
                                                                          for a in "xyz"))]}[removed]
    assert column.to_pylist() == expected(full[key])
    assert set_summary(summary, key)["unmapped"] == [removed]
    assert warnings == [f"set 0x{set_hash(VEHICLE.sets[0 if key == 'engine' else 1].parameters):04X}: parameter "
                        f"{removed} ({parameter.size} bytes) is not in the map; decoded raw as param_{removed}"]


def test_a_size_that_differs_from_the_maps_type_is_decoded_raw(tmp_path):
    path = capture(tmp_path, VEHICLE)
    wrong = replace(VEHICLE, parameters=tuple(replace(p, type="u32") if p.id == 30 else p for p in VEHICLE.parameters))
    tables, summary = decode(path, wrong)
    assert tables["power"].column("param_30").type == pa.uint16()
    assert summary["counters"]["data_decoding_errors"] == 0


# Two single-parameter sets whose identifiers collide.
COLLIDING = (5155, 65536)


def test_a_layout_announced_again_is_a_collision_and_decoded_anew(tmp_path):
    assert set_hash([COLLIDING[0]]) == set_hash([COLLIDING[1]])
    parameters = (Parameter(COLLIDING[0], "speed", "u16"), Parameter(COLLIDING[1], "altitude", "f64"))
    before = ParameterMap(parameters, (SetSpec("before", (COLLIDING[0],)),), Duration.parse("1 ms"))
    after = ParameterMap(parameters, (SetSpec("after", (COLLIDING[1],)),), Duration.parse("1 ms"))
    both = ParameterMap(parameters, before.sets + after.sets, Duration.parse("1 ms"))
    # The device runs one firmware, then (restarted) the other.
    first = capture(tmp_path, before, "first.pcapng")
    second = capture(tmp_path, after, "second.pcapng", start_ns=Simulation().start_ns + 6 * 10**9)
    decoder = Decoder(both)
    tables = {}
    for path in (first, second):
        for batch in CaptureReader(path):
            for piece in decoder.decode(batch)[0]:
                tables.setdefault(piece.key, []).append(piece.table)
    summary = decoder.summary()
    assert len(summary["collisions"]) == 1
    assert summary["counters"]["data_decoding_errors"] == 0
    speed = pa.concat_tables(tables["before"]).column("speed")
    altitude = pa.concat_tables(tables["after"]).column("altitude")
    # 5 s at 100 ms each, both ends included.
    assert (len(speed), len(altitude)) == (51, 51)
    assert altitude.to_pylist()[0] == 20.0
