"""Parameter map files: loading, the errors they report, writing back."""

import json
from fractions import Fraction
from pathlib import Path

import pytest

from kvar_stream import MapError, dump_map, load_map
from kvar_stream.mapfile import Duration
from packets import set_hash

VEHICLE = Path(__file__).parents[1] / "examples" / "vehicle.toml"


@pytest.mark.parametrize("suffix", [".toml", ".json"])
def test_a_written_map_loads_back_equal(tmp_path, suffix):
    original = load_map(VEHICLE)
    written = tmp_path / f"copy{suffix}"
    dump_map(original, written)
    assert load_map(written) == original


def test_the_map_gives_the_native_descriptors_and_set_identifiers():
    parameter_map = load_map(VEHICLE)
    native = parameter_map.native()
    assert repr(native.find_by_id(20).get_type_descriptor()).startswith("StructDescriptor(x: ")
    assert native.find_by_id(11).get_size() == 4
    assert [column.name for column in parameter_map.parameter(20).columns()] == ["accel_x", "accel_y", "accel_z"]
    # CRC-16/CCITT-FALSE over the little-endian indices.
    engine = parameter_map.sets[0]
    assert engine.parameters == (10, 11, 12)
    assert engine.identifier == set_hash([10, 11, 12])


MINIMAL = {"parameters": [{"id": 1, "name": "a", "type": "u8"}]}


def with_change(path, value):
    document = json.loads(json.dumps(MINIMAL))
    target = document
    for key in path[:-1]:
        target = target[key]
    target[path[-1]] = value
    return document


@pytest.mark.parametrize("document, expected", [
    (with_change(["parameters", 0, "type"], "u12"), "parameters[0].type: unknown type 'u12'"),
    (with_change(["parameters", 0, "name"], "2fast"), "parameters[0].name: '2fast' is not a name"),
    (with_change(["parameters", 0, "id"], -1), "parameters[0].id: must be an integer from 0 to 4294967295"),
    (with_change(["parameters", 0, "type"], [{"name": "x", "type": [{"name": "y", "type": "u8"}]}]),
     "parameters[0].type[0].type: structs inside structs are not supported"),
    (with_change(["parameters", 0, "scale"], "big"), "parameters[0].scale: must be a finite number"),
    (with_change(["parameters", 0, "colour"], "red"), "parameters[0].colour: unknown key"),
    (with_change(["sets"], [{"name": "s", "parameters": [1, 2]}]), "sets[0].parameters[1]: no parameter has id 2"),
    (with_change(["device"], {"tick": "1 fortnight"}), "device.tick: unknown unit 'fortnight'"),
    ({"parameters": [MINIMAL["parameters"][0], {"id": 1, "name": "b", "type": "u8"}]},
     "parameters[1].id: id 1 is already used by parameters[0]"),
    ({"parameters": [{"id": 1, "name": "p", "type": [{"name": "x", "type": "u8"}]},
                     {"id": 2, "name": "p_x", "type": "u8"}]},
     "parameters[1].name: column 'p_x' is also made by parameters[0]"),
], ids=["type", "name", "id", "nested-struct", "scale", "unknown-key", "set-member", "tick", "duplicate-id",
        "column-clash"])
def test_a_bad_map_names_the_file_and_key(tmp_path, document, expected):
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(document))
    with pytest.raises(MapError) as error:
        load_map(path)
    assert str(error.value).startswith(f"{path}: ")
    assert expected in str(error.value)


@pytest.mark.parametrize("name, text, expected", [
    ("map.toml", '[[parameters]]\nid = 1\nname = "a"\ntype = u8\n', "(at line 4, column 8)"),
    ("map.json", '{"parameters": [\n  {"id": 1 "name": "a"}\n]}', "line 2, column "),
], ids=["toml", "json"])
def test_a_syntax_error_names_the_line(tmp_path, name, text, expected):
    path = tmp_path / name
    path.write_text(text)
    with pytest.raises(MapError, match=rf"^{path}: .*") as error:
        load_map(path)
    assert expected in str(error.value)


@pytest.mark.parametrize("text, nanoseconds", [
    ("1 ms", 1_000_000), ("250us", 250_000), ("0.5 s", 500_000_000), ("1 kHz", 1_000_000),
    ("32768 Hz", Fraction(10**9, 32768)),
], ids=["ms", "us", "fraction", "khz", "rtc"])
def test_durations_are_exact(text, nanoseconds):
    assert Duration.parse(text).nanoseconds == nanoseconds


@pytest.mark.parametrize("text", ["", "1", "-1 ms", "0 s", "1 parsec"])
def test_a_bad_duration_is_refused(text):
    with pytest.raises(ValueError):
        Duration.parse(text)


EVERY_TYPE = Path(__file__).parent / "maps" / "every_type.toml"


@pytest.mark.parametrize("suffix", [".toml", ".json"])
def test_events_load_and_write_back(tmp_path, suffix):
    original = load_map(EVERY_TYPE)
    assert [(event.id, event.name, event.size) for event in original.events] == [
        (0, "boot", 0), (7, "fault", 4), (300, "reading", 11), (65535, "stamp", 8)]
    assert original.event_name(300) == "reading"
    assert original.event_name(301) is None
    assert [member.type for member in original.event(300).type] == ["i8", "f64", "bool", "char"]
    written = tmp_path / f"copy{suffix}"
    dump_map(original, written)
    assert load_map(written) == original


EVENT = {"id": 1, "name": "boot"}


@pytest.mark.parametrize("events, expected", [
    ([dict(EVENT, id=65536)], "events[0].id: must be an integer from 0 to 65535"),
    ([EVENT, dict(EVENT, name="reset")], "events[1].id: event id 1 is already used by events[0]"),
    ([EVENT, dict(EVENT, id=2)], "events[1].name: event name 'boot' is already used by events[0]"),
    ([dict(EVENT, type="u12")], "events[0].type: unknown type 'u12'"),
    ([dict(EVENT, type=[])], "events[0].type: a struct needs at least one member"),
    ([dict(EVENT, type=[{"name": "x", "type": [{"name": "y", "type": "u8"}]}])],
     "events[0].type[0].type: structs inside structs are not supported"),
    ([dict(EVENT, type=[{"name": "x", "type": "u8"}, {"name": "x", "type": "u8"}])],
     "events[0].type[1].name: member 'x' is listed twice"),
    ([dict(EVENT, unit="s")], "events[0].unit: unknown key"),
    ([{"name": "boot"}], "events[0]: missing key 'id'"),
    ({"id": 1}, "events: must be an array of tables"),
], ids=["id-range", "duplicate-id", "duplicate-name", "type", "empty-struct", "nested-struct", "member-twice",
        "unknown-key", "missing-id", "not-an-array"])
def test_a_bad_event_names_the_file_and_key(tmp_path, events, expected):
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(dict(MINIMAL, events=events)))
    with pytest.raises(MapError) as error:
        load_map(path)
    assert str(error.value).startswith(f"{path}: ")
    assert expected in str(error.value)
