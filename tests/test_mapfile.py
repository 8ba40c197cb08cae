"""Parameter map files: loading, the errors they report, writing back."""

import json
import tomllib
from fractions import Fraction
from pathlib import Path

import pytest
from conftest import require_module
from packets import set_hash

from kvar_stream import MapError, dump_map, load_map
from kvar_stream.mapfile import Duration, parse_map

VEHICLE = Path(__file__).parents[1] / "examples" / "vehicle.toml"


@pytest.mark.parametrize("suffix", [".toml", ".json"])
def test_a_written_map_loads_back_equal(tmp_path, suffix):
    original = load_map(VEHICLE)
    written = tmp_path / f"copy{suffix}"
    dump_map(original, written)
    assert load_map(written) == original


def test_the_map_gives_the_modules_descriptors_and_set_identifiers():
    require_module()
    from kvar_stream.descriptors import parameter_map_descriptor

    parameter_map = load_map(VEHICLE)
    native = parameter_map_descriptor(parameter_map)
    assert repr(native.find_by_id(20).get_type_descriptor()).startswith("StructDescriptor(x: ")
    assert native.find_by_id(11).get_size() == 4
    assert [column.name for column in parameter_map.parameter(20).columns()] == ["accel_x", "accel_y", "accel_z"]
    # CRC-16/CCITT-FALSE over the little-endian indices.
    engine = parameter_map.sets[0]
    assert engine.parameters == (10, 11, 12)
    assert engine.identifier == set_hash([10, 11, 12])


@pytest.mark.parametrize("suffix", [".toml", ".json"])
def test_limits_load_write_back_and_pass_to_struct_members(tmp_path, suffix):
    text = """
[[parameters]]
id = 1
name = "cell"
type = [{ name = "low", type = "u16" }, { name = "high", type = "u16", max = 4.5 }, { name = "ok", type = "bool" }]
unit = "V"
scale = 0.001
min = 2.5
max = 4.2
"""
    (tmp_path / "cells.toml").write_text(text)
    cells = load_map(tmp_path / "cells.toml")
    dump_map(cells, tmp_path / f"copy{suffix}")
    assert load_map(tmp_path / f"copy{suffix}") == cells
    # Each limit of its own, or the parameter's; none for a bool.
    limits = [(column.name, column.minimum, column.maximum) for column in cells.parameters[0].columns()]
    assert limits == [("cell_low", 2.5, 4.2), ("cell_high", 2.5, 4.5), ("cell_ok", None, None)]


MINIMAL = {"parameters": [{"id": 1, "name": "a", "type": "u8"}]}


def with_change(path, value):
    document = json.loads(json.dumps(MINIMAL))
    target = document
    for key in path[:-1]:
        target = target[key]
    target[path[-1]] = value
    return document


def struct_parameter(parameter_id, name, *members):
    return {"id": parameter_id, "name": name, "type": [{"name": member, "type": "u8"} for member in members]}


@pytest.mark.parametrize(
    "document, expected",
    [
        (with_change(["parameters", 0, "type"], "u12"), "parameters[0].type (parameter 'a'): unknown type 'u12'"),
        (with_change(["parameters", 0, "name"], "2fast"), "parameters[0].name: '2fast' is not a name"),
        (
            with_change(["parameters", 0, "id"], -1),
            "parameters[0].id (parameter 'a'): must be an integer from 0 to 4294967295",
        ),
        (
            with_change(["parameters", 0, "type"], [{"name": "x", "type": [{"name": "y", "type": "u8"}]}]),
            "parameters[0].type[0].type (parameter 'a'): structs inside structs are not supported",
        ),
        (
            with_change(["parameters", 0, "scale"], "big"),
            "parameters[0].scale (parameter 'a'): must be a finite number",
        ),
        (with_change(["parameters", 0, "colour"], "red"), "parameters[0].colour (parameter 'a'): unknown key"),
        (
            with_change(["sets"], [{"name": "s", "parameters": [1, 2]}]),
            "sets[0].parameters[1] (set 's'): no parameter has id 2",
        ),
        (with_change(["device"], {"tick": "1 fortnight"}), "device.tick: unknown unit 'fortnight'"),
        (with_change(["device"], {"tick": "0 Hz"}), "device.tick: '0 Hz' is not a positive frequency"),
        # 2**32 ticks of 2 s overflow 64-bit nanoseconds.
        (with_change(["device"], {"tick": "2 s"}), "device.tick: '2 s' is longer than 1 s"),
        (
            {"parameters": [MINIMAL["parameters"][0], {"id": 1, "name": "b", "type": "u8"}]},
            "parameters[1].id (parameter 'b'): id 1 is already used by parameters[0]",
        ),
        (
            {"parameters": [struct_parameter(1, "p", "x"), {"id": 2, "name": "p_x", "type": "u8"}]},
            "parameters[1].name: column 'p_x' of parameter 'p_x' is also the column of member 'x' of 'p' "
            "(parameters[0].type[0].name)",
        ),
        (
            {"parameters": [struct_parameter(1, "a", "b_c"), struct_parameter(2, "a_b", "c")]},
            "parameters[1].type[0].name (parameter 'a_b'): column 'a_b_c' of member 'c' of 'a_b' is also the column of "
            "member 'b_c' of 'a'",
        ),
        # The decoder's own columns are __time, __epoch, ...: every __ name is kept for them.
        (
            {"parameters": [struct_parameter(1, "_", "time", "epoch")]},
            "parameters[0].type[0].name (parameter '_'): column '__time' of member 'time' of '_' starts with __",
        ),
        # An unmapped id 7 is decoded raw as param_7, whatever its size.
        (
            with_change(["parameters", 0, "name"], "param_7"),
            "parameters[0].name: 'param_7': names param_<id> are kept for the raw values of parameters that the map "
            "lacks",
        ),
        ({"parameters": [struct_parameter(1, "param_7", "x", "y")]}, "parameters[0].name: 'param_7': names param_<id>"),
        (
            with_change(["sets"], [{"name": "events", "parameters": [1]}]),
            "sets[0].name: 'events' is the name of the events table",
        ),
        # DuckDB resolves names without case, and some file systems name files so.
        (
            {"parameters": [{"id": 1, "name": "rpm", "type": "u16"}, {"id": 2, "name": "RPM", "type": "u16"}]},
            "parameters[1].name: column 'RPM' of parameter 'RPM' differs only in case from column 'rpm' of "
            "parameter 'rpm' (parameters[0].name)",
        ),
        (
            {"parameters": [struct_parameter(1, "accel", "X", "x")]},
            "parameters[0].type[1].name (parameter 'accel'): column 'accel_x' of member 'x' of 'accel' differs only "
            "in case from column 'accel_X' of member 'X' of 'accel' (parameters[0].type[0].name)",
        ),
        (with_change(["parameters", 0, "name"], "Param_5"), "parameters[0].name: 'Param_5': names param_<id> are kept"),
        (
            with_change(["sets"], [{"name": "Events", "parameters": [1]}]),
            "sets[0].name: 'Events' differs only in case from the events table's name",
        ),
        (
            with_change(["sets"], [{"name": "imu", "parameters": [1]}, {"name": "IMU", "parameters": [1]}]),
            "sets[1].name: set name 'IMU' differs only in case from set 'imu' (sets[0]): their files would collide",
        ),
        # A period that rounded to 0 ns made the simulator run forever.
        (
            with_change(["sets"], [{"name": "s", "parameters": [1], "period": "0.5 ns"}]),
            "sets[0].period (set 's'): '0.5 ns' is shorter than 1 ns",
        ),
        (
            dict(
                with_change(["sets"], [{"name": "s", "parameters": [1], "period": "500 us"}]), device={"tick": "1 ms"}
            ),
            "sets[0].period (set 's'): '500 us' is shorter than the device's tick ('1 ms')",
        ),
        (
            with_change(["parameters", 0, "offset"], 10**400),
            "parameters[0].offset (parameter 'a'): is too large for a 64-bit float",
        ),
        (with_change(["parameters", 0, "scale"], 0), "parameters[0].scale (parameter 'a'): must not be 0"),
        (
            {"parameters": [{"id": 1, "name": "a", "type": "i16", "min": 5, "max": -5}]},
            "parameters[0].min (parameter 'a'): 5.0 is above max -5.0",
        ),
        (
            {"parameters": [{"id": 1, "name": "a", "type": "bool", "max": 1}]},
            "parameters[0].max (parameter 'a'): a bool has no limits; they are for numbers",
        ),
        (
            with_change(["parameters", 0, "min"], 256),
            "parameters[0].min (parameter 'a'): no u8 value of 'a' is 256 or more",
        ),
        (
            {
                "parameters": [
                    {
                        "id": 1,
                        "name": "a",
                        "type": [{"name": "x", "type": "u8", "max": 0.5}],
                        "scale": 0.25,
                        "offset": 1,
                    }
                ]
            },
            "parameters[0].type[0].max (parameter 'a'): no u8 value of 'a_x', scaled, is 0.5 or less",
        ),
    ],
    ids=[
        "type",
        "name",
        "id",
        "nested-struct",
        "scale",
        "unknown-key",
        "set-member",
        "tick",
        "zero-hertz",
        "tick-too-long",
        "duplicate-id",
        "column-clash",
        "flattened-clash",
        "reserved-column",
        "raw-name",
        "raw-struct-name",
        "events-set",
        "parameters-in-case",
        "members-in-case",
        "raw-name-in-case",
        "events-set-in-case",
        "sets-in-case",
        "period-below-1-ns",
        "period-below-the-tick",
        "offset-beyond-float",
        "zero-scale",
        "limits-reversed",
        "bool-limits",
        "unreachable-limit",
        "unreachable-member-limit",
    ],
)
def test_a_bad_map_names_the_file_and_key(tmp_path, document, expected):
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(document))
    with pytest.raises(MapError) as error:
        load_map(path)
    assert str(error.value).startswith(f"{path}: ")
    assert expected in str(error.value)


@pytest.mark.parametrize(
    "name, text, expected",
    [
        ("map.toml", '[[parameters]]\nid = 1\nname = "a"\ntype = u8\n', "(at line 4, column 8)"),
        ("map.json", '{"parameters": [\n  {"id": 1 "name": "a"}\n]}', "line 2, column "),
    ],
    ids=["toml", "json"],
)
def test_a_syntax_error_names_the_line(tmp_path, name, text, expected):
    path = tmp_path / name
    path.write_text(text)
    with pytest.raises(MapError, match=rf"^{path}: .*") as error:
        load_map(path)
    assert expected in str(error.value)


VEHICLE_LINES = VEHICLE.read_text().splitlines()


@pytest.mark.parametrize(
    "name, text, expected",
    [
        (
            "map.toml",
            VEHICLE.read_text().replace('type = "f32"', 'type = "f33"'),
            f"line {VEHICLE_LINES.index('type = "f32"') + 1}: parameters[1].type (parameter 'coolant'): unknown type",
        ),
        # Where the key itself is missing, the parameter's header is the line.
        (
            "map.toml",
            VEHICLE.read_text().replace("id = 12\n", ""),
            f"line {VEHICLE_LINES.index('id = 12')}: parameters[2] (parameter 'running'): missing key 'id'",
        ),
        (
            "map.toml",
            '[device]\ntick = "1 ms"\n\n[[parameters]]\nid = 1\nname = "a"\ntype = "u8"\n\n'
            '[[ parameters ]]  # the second\nid = 2\nname = "b"\n  "type" = [{name = "x", type = "u9"}]\n',
            "line 12: parameters[1].type[0].type (parameter 'b'): unknown type 'u9'",
        ),
        (
            "map.json",
            '{\n "parameters": [\n  {"id": 1, "name": "a", "type": "u8"},\n  {"id": 2,\n   "name": "b",\n'
            '   "type": "u8",\n   "scale": "x"}\n ]\n}',
            "line 7: parameters[1].scale (parameter 'b'): must be",
        ),
        # JSON keeps the last of two equal keys without a word: refused, at the second.
        (
            "map.json",
            '{"parameters": [\n {"id": 1, "name": "a", "type": "u8",\n  "name": "b"}]}',
            "line 3: parameters[0].name: given more than once",
        ),
        ("map.json", '{"device": {"tick": "1 ms"},\n "device": {}}', "line 2: device: given more than once"),
        ("map.json", "[" * 100_000 + "]" * 100_000, "arrays or tables are nested too deeply"),
        ("map.toml", "parameters = " + "[" * 100_000 + "]" * 100_000, "arrays or tables are nested too deeply"),
        # Numbers of more digits than int() converts, or beyond the largest float.
        (
            "map.json",
            '{"parameters": [\n {"id": ' + "1" * 5001 + ', "name": "a", "type": "u8"}]}',
            "line 2: parameters[0].id (parameter 'a'): must be an integer from 0 to 4294967295",
        ),
        (
            "map.toml",
            '[[parameters]]\nid = 1\nname = "a"\ntype = "u8"\n\n[[sets]]\nname = "s"\nparameters = [1, '
            + "1_" * 5000
            + "1]\n",
            "line 8: sets[0].parameters[1] (set 's'): must be an integer from 0 to 4294967295",
        ),
        (
            "map.toml",
            '[[parameters]]\nid = 1\nname = "a"\ntype = "u8"\nscale = -' + "9" * 400 + "\n",
            "line 5: parameters[0].scale (parameter 'a'): is too large for a 64-bit float",
        ),
    ],
    ids=[
        "toml",
        "toml-missing-key",
        "toml-inline",
        "json",
        "json-repeated-key",
        "json-repeated-table",
        "json-nested",
        "toml-nested",
        "json-long-id",
        "toml-long-set-member",
        "toml-long-scale",
    ],
)
def test_an_error_names_the_line_and_the_parameter(tmp_path, name, text, expected):
    path = tmp_path / name
    path.write_text(text)
    with pytest.raises(MapError) as error:
        load_map(path)
    assert str(error.value).startswith(f"{path}: {expected}")


class Counted:
    """Counts the comparisons and hashes of names or ids that loading makes."""

    calls = 0

    def __eq__(self, other):
        Counted.calls += 1
        return super().__eq__(other)

    def __hash__(self):
        Counted.calls += 1
        return super().__hash__()


class CountedName(Counted, str):
    pass


class CountedId(Counted, int):
    pass


def wide_struct(count):
    members = [{"name": CountedName(f"m{number}"), "type": "u8"} for number in range(count)]
    return {"parameters": [{"id": 1, "name": "wide", "type": members}]}


def long_set(count):
    return {
        "parameters": [{"id": number, "name": f"p{number}", "type": "u8"} for number in range(count)],
        "sets": [{"name": "all", "parameters": [CountedId(number) for number in range(count)]}],
    }


@pytest.mark.parametrize("document", [wide_struct, long_set], ids=["struct-members", "set-parameters"])
def test_loading_compares_each_name_a_bounded_number_of_times(document):
    # Checking each against all before it took 11 s for 20,000 members.
    count = 4000
    built = document(count)
    Counted.calls = 0
    parse_map(built)
    assert Counted.calls <= 4 * count


@pytest.mark.parametrize(
    "text, nanoseconds",
    [
        ("1 ms", 1_000_000),
        ("250us", 250_000),
        ("0.5 s", 500_000_000),
        ("1 kHz", 1_000_000),
        ("32768 Hz", Fraction(10**9, 32768)),
    ],
    ids=["ms", "us", "fraction", "khz", "rtc"],
)
def test_durations_are_exact(text, nanoseconds):
    assert Duration.parse(text).nanoseconds == nanoseconds


@pytest.mark.parametrize("text", ["", "1", "-1 ms", "0 s", "0 Hz", "1 parsec"])
def test_a_bad_duration_is_refused(text):
    with pytest.raises(ValueError):
        Duration.parse(text)


EVERY_TYPE = Path(__file__).parent / "maps" / "every_type.toml"


@pytest.mark.parametrize("suffix", [".toml", ".json"])
def test_events_load_and_write_back(tmp_path, suffix):
    original = load_map(EVERY_TYPE)
    assert [(event.id, event.name, event.size) for event in original.events] == [
        (0, "boot", 0),
        (7, "fault", 4),
        (300, "reading", 11),
        (65535, "stamp", 8),
    ]
    assert original.event_name(300) == "reading"
    assert original.event_name(301) is None
    assert [member.type for member in original.event(300).type] == ["i8", "f64", "bool", "char"]
    written = tmp_path / f"copy{suffix}"
    dump_map(original, written)
    assert load_map(written) == original


EVENT = {"id": 1, "name": "boot"}


@pytest.mark.parametrize(
    "events, expected",
    [
        ([dict(EVENT, id=65536)], "events[0].id (event 'boot'): must be an integer from 0 to 65535"),
        ([EVENT, dict(EVENT, name="reset")], "events[1].id (event 'reset'): event id 1 is already used by events[0]"),
        ([EVENT, dict(EVENT, id=2)], "events[1].name: event name 'boot' is already used by events[0]"),
        ([dict(EVENT, type="u12")], "events[0].type (event 'boot'): unknown type 'u12'"),
        ([dict(EVENT, type=[])], "events[0].type (event 'boot'): a struct needs at least one member"),
        (
            [dict(EVENT, type=[{"name": "x", "type": [{"name": "y", "type": "u8"}]}])],
            "events[0].type[0].type (event 'boot'): structs inside structs are not supported",
        ),
        (
            [dict(EVENT, type=[{"name": "x", "type": "u8"}, {"name": "x", "type": "u8"}])],
            "events[0].type[1].name (event 'boot'): member 'x' is listed twice",
        ),
        ([dict(EVENT, unit="s")], "events[0].unit (event 'boot'): unknown key"),
        ([{"name": "boot"}], "events[0] (event 'boot'): missing key 'id'"),
        ({"id": 1}, "events: must be an array of tables"),
    ],
    ids=[
        "id-range",
        "duplicate-id",
        "duplicate-name",
        "type",
        "empty-struct",
        "nested-struct",
        "member-twice",
        "unknown-key",
        "missing-id",
        "not-an-array",
    ],
)
def test_a_bad_event_names_the_file_and_key(tmp_path, events, expected):
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(dict(MINIMAL, events=events)))
    with pytest.raises(MapError) as error:
        load_map(path)
    assert str(error.value).startswith(f"{path}: ")
    assert expected in str(error.value)


def test_an_event_error_names_the_line(tmp_path):
    text = EVERY_TYPE.read_text()
    path = tmp_path / "every_type.toml"
    path.write_text(text.replace('type = "u32"\ndescription = "A fault code"', 'type = "u33"'))
    line = text.splitlines().index('name = "fault"') + 2
    with pytest.raises(MapError, match=rf"line {line}: events\[1\]\.type \(event 'fault'\): unknown type 'u33'"):
        load_map(path)


RESAMPLED = """
[[parameters]]
id = 1
name = "gear"
type = "u8"
resample = "nearest"

[[parameters]]
id = 2
name = "pos"
type = [{ name = "x", type = "i16" }, { name = "ok", type = "bool", resample = "previous" }]
resample = "linear"
"""


def test_resample_is_read_per_parameter_inherited_by_members_and_outside_the_hash(tmp_path):
    from kvar_stream import map_hash

    parameter_map = parse_map(tomllib.loads(RESAMPLED))
    assert [column.resample for column in parameter_map.parameter(2).columns()] == ["linear", "previous"]
    assert parameter_map.column("gear").resample == "nearest"
    path = tmp_path / "map.toml"
    dump_map(parameter_map, path)
    assert load_map(path) == parameter_map
    plain = parse_map(tomllib.loads(RESAMPLED.replace('resample = "nearest"', "")))
    assert map_hash(plain) == map_hash(parameter_map)


@pytest.mark.parametrize(
    "replace, expected",
    [
        ('resample = "nearest"', "parameters[0].resample (parameter 'gear'): unknown method 'cubic'"),
        ('resample = "previous"', "parameters[1].type[1].resample (parameter 'pos'): a bool cannot be interpolated"),
    ],
    ids=["unknown", "linear-bool"],
)
def test_a_resample_method_that_does_not_fit_is_refused(replace, expected):
    text = RESAMPLED.replace(replace, 'resample = "cubic"' if "nearest" in replace else 'resample = "linear"')
    with pytest.raises(MapError) as error:
        parse_map(tomllib.loads(text))
    assert expected in str(error.value)
