"""The sets a device announced against the map's: the library function and
the warning of kvar-stream info."""

import subprocess
import sys
from dataclasses import replace
from pathlib import Path

import pytest
from packets import set_hash

from kvar_stream import dump_map, layout_mismatches, load_map, map_hash
from kvar_stream.mapfile import ParameterMap

VEHICLE = Path(__file__).parents[1] / "examples" / "vehicle.toml"
ENGINE = [(10, 2), (11, 4), (12, 1)]


@pytest.mark.parametrize(
    "announced, expected",
    [
        ([(set_hash([10, 11, 12]), ENGINE)], []),
        (
            [(set_hash([10, 11, 12]), [(10, 2), (11, 8), (12, 1)])],
            [
                "set engine (0x0026): the map expects [10:2, 11:4, 12:1], the device announced [10:2, 11:8, 12:1] "
                "(11 has 8 bytes instead of 4)"
            ],
        ),
        (
            [(set_hash([10, 11, 12, 13]), [*ENGINE, (13, 2)])],
            [
                f"set 0x{set_hash([10, 11, 12, 13]):04X} [10:2, 11:4, 12:1, 13:2] is no set of the map; the closest is "
                "engine (0x0026), which the map expects as [10:2, 11:4, 12:1] (the device's is with 13 besides)"
            ],
        ),
        (
            [(set_hash([11, 10]), [(11, 4), (10, 2)])],
            [
                f"set 0x{set_hash([11, 10]):04X} [11:4, 10:2] is no set of the map; the closest is engine (0x0026), "
                "which the map expects as [10:2, 11:4, 12:1] (the device's is without 12; in another order)"
            ],
        ),
        ([(0x1234, [(99, 1)])], ["set 0x1234 [99:1] is no set of the map"]),
        # A map's set whose identifier collides with another index list.
        (
            [(set_hash([10, 11, 12]), [(7, 1)])],
            [
                "set engine (0x0026): the map expects [10:2, 11:4, 12:1], the device announced [7:1] "
                "(without 10, 11, 12; with 7 besides)"
            ],
        ),
        # The same layout in the summary twice (before and after a collision) gives one message.
        ([(0x1234, [(99, 1)]), (0x1234, [(99, 1)])], ["set 0x1234 [99:1] is no set of the map"]),
    ],
    ids=["same", "size", "extra", "missing-and-order", "unrelated", "identifier-collision", "repeated"],
)
def test_announced_layouts_are_compared_with_the_map(announced, expected):
    assert layout_mismatches(load_map(VEHICLE), announced) == expected


def test_a_map_without_sets_expects_no_particular_sets():
    without_sets = replace(load_map(VEHICLE), sets=())
    assert layout_mismatches(without_sets, [(set_hash([10, 11]), [(10, 2), (11, 4)])]) == []
    assert layout_mismatches(ParameterMap(), [(0x1234, [(99, 1)])]) == []


def kvar_stream(*arguments, cwd):
    result = subprocess.run(
        [sys.executable, "-m", "kvar_stream", *map(str, arguments)],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    return result


def test_info_warns_when_the_capture_was_made_with_another_map(tmp_path):
    vehicle = load_map(VEHICLE)
    imu = vehicle.sets[1]
    newer = replace(vehicle, sets=(vehicle.sets[0], replace(imu, parameters=(*imu.parameters, 30)), vehicle.sets[2]))
    dump_map(newer, tmp_path / "newer.toml")
    kvar_stream("simulate", "--map", "newer.toml", "-o", "newer.pcapng", "--duration", "1s", cwd=tmp_path)
    report = kvar_stream("info", "newer.pcapng", "--map", VEHICLE, cwd=tmp_path).stdout
    warnings = [line for line in report.splitlines() if line.startswith("warning: ")]
    assert warnings[0] == (
        f"warning: the sets the device announced are not those of the map (map hash {map_hash(vehicle)}); was "
        "its firmware generated from another version of the map? (its generated header's MAP_HASH tells which)"
    )
    assert warnings[1] == (
        f"warning: set 0x{newer.sets[1].identifier:04X} [20:6, 21:4, 30:2] is no set of the map; "
        "the closest is imu (0xA405), which the map expects as [20:6, 21:4] (the device's is "
        "with 30 besides)"
    )
    as_json = kvar_stream("info", "newer.pcapng", "--map", VEHICLE, "--json", cwd=tmp_path)
    assert "is no set of the map" in as_json.stderr

    same = kvar_stream("info", "newer.pcapng", "--map", "newer.toml", cwd=tmp_path)
    assert "do not match" not in same.stdout + same.stderr
