"""Parameter map files: the parameters a device may send, its named sets and
its clock tick, kept as TOML (or JSON) next to the firmware.

    [device]
    tick = "1 ms"

    [[parameters]]
    id = 10
    name = "rpm"
    type = "u16"
    unit = "1/min"

    [[parameters]]
    id = 20
    name = "accel"
    type = [{ name = "x", type = "i16" }, { name = "y", type = "i16" }]
    unit = "mg"
    scale = 0.001

    [[parameters]]
    id = 30
    name = "coolant"
    type = "i16"
    unit = "degC"
    scale = 0.01
    min = -40             # optional limits of the physical value
    max = 150

    [[sets]]
    name = "engine"
    parameters = [10, 20]
    period = "100 ms"

    [[events]]
    id = 1
    name = "overheated"
    type = "i16"          # optional: the payload, a type key or an array of members
    description = "Coolant temperature passed the limit"

``load_map`` checks everything and reports the file, the line or key, and
what is wrong; ``dump_map`` writes a map that loads back equal. Nothing here
needs the compiled module: ``kvar_stream.descriptors`` builds its
``ParameterMapDescriptor`` from a map, for those who drive the module alone.
"""

from __future__ import annotations

import hashlib
import json
import math
import os
import re
import sys
import tomllib
from collections.abc import Iterator, Mapping
from dataclasses import dataclass
from fractions import Fraction
from pathlib import Path
from typing import Any

from .limits import NUMERIC, limits_text, raw_range
from .maplocate import key_path, locate
from .protocol import set_identifier
from .value_types import VALUE_TYPES

#: The events table's output name, which no set may take.
EVENTS = "events"

#: Registry keys of the value types, with their sizes in bytes.
TYPE_SIZES = {key: kind.size for key, kind in VALUE_TYPES.items()}
NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")
#: Joins a struct parameter's name and a member's name in column names: a
#: name that DuckDB and polars take without quotes (pos.x would need them).
MEMBER_SEPARATOR = "_"
#: The column and native names of raw values of parameters that the map
#: lacks (param_<id>); no mapped name may take one, in any case (DuckDB
#: resolves column names without case).
RAW_NAME = re.compile(r"param_[0-9]+\Z", re.IGNORECASE)
#: The longest tick: the device's 32-bit clock then runs 136 years before it
#: wraps, and that span, with a wall-clock anchor in this century, still fits
#: the 64-bit nanosecond time columns; a longer tick overflows them within
#: one cycle of the clock.
MAX_TICK = Fraction(1)

_UNITS = {
    "ns": Fraction(1, 10**9),
    "us": Fraction(1, 10**6),
    "µs": Fraction(1, 10**6),
    "ms": Fraction(1, 1000),
    "s": Fraction(1),
    "min": Fraction(60),
    "h": Fraction(3600),
}
_HERTZ = {"Hz": 1, "kHz": 1000, "MHz": 10**6}
#: The optional keys of parameters and members, with their attributes.
EXTRAS = {
    "unit": "unit",
    "scale": "scale",
    "offset": "offset",
    "min": "minimum",
    "max": "maximum",
    "description": "description",
}
_DURATION = re.compile(r"\s*([0-9]+(?:\.[0-9]+)?)\s*([a-zA-Zµ]+)\s*\Z")


class MapError(ValueError):
    """A map file that cannot be used; the text names the file and the line or key."""


@dataclass(frozen=True)
class Duration:
    """A span of time written as in map files ("1 ms", "250 us", "32768 Hz")."""

    text: str
    seconds: Fraction

    @classmethod
    def parse(cls, text: str) -> Duration:
        match = _DURATION.match(text)
        if not match:
            raise ValueError(f"{text!r} is not a duration such as '1 ms' or '1000 Hz'")
        number, unit = Fraction(match[1]), match[2]
        if unit in _UNITS:
            seconds = number * _UNITS[unit]
        elif unit in _HERTZ:
            if number <= 0:
                raise ValueError(f"{text!r} is not a positive frequency")
            seconds = 1 / (number * _HERTZ[unit])
        else:
            raise ValueError(f"unknown unit {unit!r} in {text!r} (use ns, us, ms, s, min, h or Hz, kHz, MHz)")
        if seconds <= 0:
            raise ValueError(f"{text!r} is not a positive duration")
        return cls(text, seconds)

    @property
    def nanoseconds(self) -> Fraction:
        return self.seconds * 10**9


@dataclass(frozen=True)
class Member:
    """One member of a struct parameter."""

    name: str
    type: str
    unit: str | None = None
    scale: float | None = None
    offset: float | None = None
    description: str | None = None
    #: The lowest and highest physical value the member should take.
    minimum: float | None = None
    maximum: float | None = None


@dataclass(frozen=True)
class Column:
    """One value column of a parameter: the module's name for it, the name
    the tool gives it, its value type and how to read it physically."""

    native_name: str
    name: str
    type: str
    unit: str | None
    scale: float | None
    offset: float | None
    description: str | None
    minimum: float | None = None
    maximum: float | None = None

    @property
    def limited(self) -> bool:
        return self.minimum is not None or self.maximum is not None


@dataclass(frozen=True)
class Parameter:
    """A parameter a device may send: a registry type or a struct of members."""

    id: int
    name: str
    type: str | tuple[Member, ...]
    unit: str | None = None
    scale: float | None = None
    offset: float | None = None
    description: str | None = None
    #: The lowest and highest physical value; a struct's members inherit them.
    minimum: float | None = None
    maximum: float | None = None

    @property
    def size(self) -> int:
        if isinstance(self.type, str):
            return TYPE_SIZES[self.type]
        return sum(TYPE_SIZES[member.type] for member in self.type)

    def columns(self) -> list[Column]:
        """Its value columns in the order the decoder produces them; a struct
        member inherits the parameter's unit, scale, offset and limits unless
        it has its own (limits only where it is a number)."""
        if isinstance(self.type, str):
            return [
                Column(
                    str(self.id),
                    self.name,
                    self.type,
                    self.unit,
                    self.scale,
                    self.offset,
                    self.description,
                    self.minimum,
                    self.maximum,
                )
            ]
        return [
            Column(
                f"{self.name}.{member.name}",
                f"{self.name}{MEMBER_SEPARATOR}{member.name}",
                member.type,
                member.unit if member.unit is not None else self.unit,
                member.scale if member.scale is not None else self.scale,
                member.offset if member.offset is not None else self.offset,
                member.description if member.description is not None else self.description,
                *_limits(member, self),
            )
            for member in self.type
        ]


def _limits(member: Member, parameter: Parameter) -> tuple[float | None, float | None]:
    """A member's limits: each its own, or (for a number) the parameter's."""
    if member.type not in NUMERIC:
        return member.minimum, member.maximum
    return (
        member.minimum if member.minimum is not None else parameter.minimum,
        member.maximum if member.maximum is not None else parameter.maximum,
    )


@dataclass(frozen=True)
class SetSpec:
    """A named parameter set: the parameter ids in the order the device sends them."""

    name: str
    parameters: tuple[int, ...]
    #: How often the device sends the set; used by the simulator.
    period: Duration | None = None

    @property
    def identifier(self) -> int:
        return set_identifier(self.parameters)


@dataclass(frozen=True)
class EventSpec:
    """An application event the device may send: its 16-bit id, a name and,
    optionally, the type of its payload (a registry type or a struct)."""

    id: int
    name: str
    type: str | tuple[Member, ...] | None = None
    description: str | None = None

    @property
    def size(self) -> int:
        """Bytes of the payload (0 without a payload type)."""
        if self.type is None:
            return 0
        if isinstance(self.type, str):
            return TYPE_SIZES[self.type]
        return sum(TYPE_SIZES[member.type] for member in self.type)


@dataclass(frozen=True)
class ParameterMap:
    parameters: tuple[Parameter, ...] = ()
    sets: tuple[SetSpec, ...] = ()
    #: The device clock's tick: the unit of the packets' timestamps.
    tick: Duration | None = None
    device: str | None = None
    events: tuple[EventSpec, ...] = ()

    def __post_init__(self) -> None:
        object.__setattr__(self, "_by_id", {parameter.id: parameter for parameter in self.parameters})
        object.__setattr__(self, "_events", {event.id: event for event in self.events})
        # By either name the decoder may give a column.
        columns = {}
        for parameter in self.parameters:
            for column in parameter.columns():
                columns[column.name] = columns[column.native_name] = column
        object.__setattr__(self, "_columns", columns)

    def parameter(self, parameter_id: int) -> Parameter | None:
        found: Parameter | None = self.__dict__["_by_id"].get(parameter_id)
        return found

    def column(self, name: str) -> Column | None:
        """The value column the decoder names so, with parameter or native names."""
        found: Column | None = self.__dict__["_columns"].get(name)
        return found

    def event(self, event_id: int) -> EventSpec | None:
        found: EventSpec | None = self.__dict__["_events"].get(event_id)
        return found

    def event_name(self, event_id: int) -> str | None:
        """The name the map gives this event id, or None."""
        found = self.event(event_id)
        return found.name if found else None

    def set_by_identifier(self, identifier: int) -> SetSpec | None:
        """The named set with this identifier (the first, should two collide)."""
        return next((named_set for named_set in self.sets if named_set.identifier == identifier), None)


def load_map(path: str | os.PathLike[str], reserved: Mapping[str, str] | None = None) -> ParameterMap:
    """Reads a map file: TOML, or JSON when the name ends in .json. reserved
    holds column names that no parameter may take, each with what it is
    used for, which the error tells."""
    path = Path(path)
    try:
        text = path.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as error:
        raise MapError(f"{path}: cannot be read: {error}") from None
    return loads_map(text, str(path), reserved)


def loads_map(text: str, source: str, reserved: Mapping[str, str] | None = None) -> ParameterMap:
    """A map from the text of a map file; source names the file in errors
    and, by its suffix, tells JSON (.json) from TOML."""
    json_text = source.lower().endswith(".json")
    try:
        document = (
            json.loads(text, object_pairs_hook=_JsonObject.from_pairs, parse_int=_json_integer)
            if json_text
            else tomllib.loads(text)
        )
    except json.JSONDecodeError as error:
        raise MapError(f"{source}: line {error.lineno}, column {error.colno}: {error.msg}") from None
    except tomllib.TOMLDecodeError as error:
        raise MapError(f"{source}: {error}") from None
    except RecursionError:
        # A map is four levels deep; both parsers recurse once per level.
        raise MapError(f"{source}: arrays or tables are nested too deeply") from None
    except ValueError as error:
        # tomllib converts integers with int(), which refuses more digits than
        # sys.get_int_max_str_digits(), and does not say where. Each such
        # integer becomes nan, which every key refuses: the error then names
        # the key and its line.
        shortened = text if json_text else _without_long_integers(text)
        if shortened == text:
            raise MapError(f"{source}: {error}") from None
        return loads_map(shortened, source, reserved)
    return _Reader(source, text, json_text, reserved).document(document)


def _json_integer(digits: str) -> int | float:
    """An integer of a JSON map; one of more digits than int() converts is
    nan, which every key refuses (naming the key and its line)."""
    try:
        return int(digits)
    except ValueError:
        return math.nan


def _without_long_integers(text: str) -> str:
    """TOML text with nan for every decimal integer of more digits than
    int() converts (one not part of a float, a date or a key)."""
    limit = sys.get_int_max_str_digits()
    if not limit:
        return text
    return re.sub(rf"(?<![\w.])[+-]?[0-9](?:_?[0-9]){{{limit},}}(?![\w.:-])", "nan", text)


def parse_map(document: object, source: str = "<map>") -> ParameterMap:
    """Checks a map document (the dict that TOML or JSON gives) and builds the map."""
    return _Reader(source).document(document)


class _JsonObject(dict[str, Any]):
    """A JSON object that remembers the keys it was given more than once:
    json keeps the last value of each without a word."""

    repeated: list[str]

    @classmethod
    def from_pairs(cls, pairs: list[tuple[str, Any]]) -> _JsonObject:
        result = cls(pairs)
        result.repeated = []
        if len(result) < len(pairs):
            seen: set[str] = set()
            for name, _ in pairs:
                if name in seen:
                    result.repeated.append(name)
                seen.add(name)
        return result


class _Reader:
    def __init__(
        self, source: str, text: str | None = None, json_text: bool = False, reserved: Mapping[str, str] | None = None
    ) -> None:
        self.source = source
        # By name in any case: DuckDB resolves column names without case.
        self.reserved = {name.casefold(): (name, use) for name, use in (reserved or {}).items()}
        self.source_text = text
        self.json_text = json_text
        self.root: object = None

    def fail(self, key: str, message: str) -> MapError:
        """The error at key, with the line that holds it and the name of the
        parameter or set it belongs to, where known."""
        line = locate(self.source_text, key, self.json_text) if self.source_text is not None else None
        where = f"line {line}: {key}" if line is not None else key
        return MapError(f"{self.source}: {where}{self._belongs_to(key)}: {message}")

    def _belongs_to(self, key: str) -> str:
        """The parameter or set that key is part of, in words, unless key is its name."""
        path = key_path(key)
        kinds = {"parameters": "parameter", "sets": "set", "events": "event"}
        if len(path) < 2 or path[0] not in kinds or not isinstance(path[1], int) or path[2:] == ["name"]:
            return ""
        items = self.root.get(path[0]) if isinstance(self.root, dict) else None
        item = items[path[1]] if isinstance(items, list) and path[1] < len(items) else None
        name = item.get("name") if isinstance(item, dict) else None
        return f" ({kinds[str(path[0])]} {name!r})" if isinstance(name, str) else ""

    def table(self, value: object, key: str, allowed: set[str], required: set[str]) -> Mapping[str, Any]:
        if not isinstance(value, dict):
            raise self.fail(key, "must be a table")
        for name in getattr(value, "repeated", ()):
            raise self.fail(f"{key}.{name}" if key else name, "given more than once")
        for name in value:
            if name not in allowed:
                raise self.fail(
                    f"{key}.{name}" if key else name, f"unknown key (expected one of {', '.join(sorted(allowed))})"
                )
        for name in sorted(required - value.keys()):
            raise self.fail(key, f"missing key {name!r}")
        return value

    def text(self, value: object, key: str) -> str:
        if not isinstance(value, str):
            raise self.fail(key, "must be a string")
        return value

    def name(self, value: object, key: str) -> str:
        text = self.text(value, key)
        if not NAME.match(text):
            raise self.fail(key, f"{text!r} is not a name (letters, digits and _, not starting with a digit)")
        if text.startswith("__"):
            raise self.fail(key, f"{text!r}: names starting with __ are kept for the decoder's own columns")
        return text

    def number(self, value: object, key: str) -> float:
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            raise self.fail(key, "must be a finite number")
        try:
            number = float(value)
        except OverflowError:
            raise self.fail(key, "is too large for a 64-bit float (at most about 1.8e308)") from None
        if not math.isfinite(number):
            raise self.fail(key, "must be a finite number")
        return number

    def integer(self, value: object, key: str, limit: int) -> int:
        if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= limit:
            raise self.fail(key, f"must be an integer from 0 to {limit}")
        return value

    def duration(self, value: object, key: str) -> Duration:
        try:
            return Duration.parse(self.text(value, key))
        except ValueError as error:
            raise self.fail(key, str(error)) from None

    def period(self, value: object, key: str, tick: Duration | None) -> Duration:
        """How often a set is sent: at least 1 ns, and not more often than the device's clock ticks."""
        period = self.duration(value, key)
        if period.nanoseconds < 1:
            raise self.fail(key, f"{period.text!r} is shorter than 1 ns, the resolution of the time columns")
        if tick is not None and period.seconds < tick.seconds:
            raise self.fail(
                key,
                f"{period.text!r} is shorter than the device's tick ({tick.text!r}): its packets would "
                "share time stamps",
            )
        return period

    def items(self, document: Mapping[str, Any], key: str) -> Iterator[tuple[str, object]]:
        value = document.get(key, [])
        if not isinstance(value, list):
            raise self.fail(key, "must be an array of tables")
        for number, item in enumerate(value):
            yield f"{key}[{number}]", item

    def extras(self, table: Mapping[str, Any], key: str, value_type: object) -> dict[str, Any]:
        """unit, scale, offset, description and the limits min and max, all
        optional; limits only for numbers (not bool or char), the lower not
        above the upper."""
        numbers = {
            name: self.number(table[key_name], f"{key}.{key_name}") if key_name in table else None
            for key_name, name in (("scale", "scale"), ("offset", "offset"), ("min", "minimum"), ("max", "maximum"))
        }
        if numbers["scale"] == 0:
            raise self.fail(f"{key}.scale", "must not be 0 (every value would read as the offset)")
        limit = "min" if "min" in table else "max"
        if limit in table and isinstance(value_type, str) and value_type not in NUMERIC:
            raise self.fail(f"{key}.{limit}", f"a {value_type} has no limits; they are for numbers")
        low, high = numbers["minimum"], numbers["maximum"]
        if low is not None and high is not None and low > high:
            raise self.fail(f"{key}.min", f"{low!r} is above max {high!r}")
        return {
            "unit": self.text(table["unit"], f"{key}.unit") if "unit" in table else None,
            "description": self.text(table["description"], f"{key}.description") if "description" in table else None,
            **numbers,
        }

    def value_type(self, value: object, key: str) -> str:
        text = self.text(value, key)
        if text not in TYPE_SIZES:
            raise self.fail(
                key, f"unknown type {text!r} (expected one of {', '.join(TYPE_SIZES)}, or an array of members)"
            )
        return text

    def document(self, document: object) -> ParameterMap:
        self.root = document
        top = self.table(document, "", {"device", "parameters", "sets", "events"}, set())
        tick = device = None
        if "device" in top:
            table = self.table(top["device"], "device", {"name", "tick"}, set())
            if "tick" in table:
                tick = self.duration(table["tick"], "device.tick")
                if tick.seconds > MAX_TICK:
                    raise self.fail(
                        "device.tick",
                        f"{tick.text!r} is longer than {MAX_TICK} s: the time "
                        "columns (64-bit nanoseconds) could not hold one cycle of the "
                        "device's 32-bit clock",
                    )
            if "name" in table:
                device = self.text(table["name"], "device.name")

        parameters: list[Parameter] = []
        ids: dict[int, str] = {}
        columns: dict[str, tuple[str, Parameter, int]] = {}
        for key, item in self.items(top, "parameters"):
            parameter = self.parameter(item, key)
            if parameter.id in ids:
                raise self.fail(f"{key}.id", f"id {parameter.id} is already used by {ids[parameter.id]}")
            ids[parameter.id] = key
            self.columns(parameter, key, columns)
            parameters.append(parameter)

        sets: list[SetSpec] = []
        names: dict[str, tuple[str, str]] = {}
        for key, item in self.items(top, "sets"):
            table = self.table(item, key, {"name", "parameters", "period"}, {"name", "parameters"})
            name = self.name(table["name"], f"{key}.name")
            folded = name.casefold()
            if folded in names:
                other_key, other = names[folded]
                if other == name:
                    raise self.fail(f"{key}.name", f"set name {name!r} is already used by {other_key}")
                raise self.fail(
                    f"{key}.name",
                    f"set name {name!r} differs only in case from set {other!r} ({other_key}): their files "
                    "would collide where file names ignore case",
                )
            if name == EVENTS:
                raise self.fail(f"{key}.name", f"{name!r} is the name of the events table; give the set another")
            if folded == EVENTS:
                raise self.fail(
                    f"{key}.name", f"{name!r} differs only in case from the events table's name; give the set another"
                )
            names[folded] = (key, name)
            members = table["parameters"]
            if not isinstance(members, list) or not members:
                raise self.fail(f"{key}.parameters", "must be a non-empty array of parameter ids")
            listed: set[int] = set()
            for number, parameter_id in enumerate(members):
                where = f"{key}.parameters[{number}]"
                self.integer(parameter_id, where, 0xFFFFFFFF)
                if parameter_id not in ids:
                    raise self.fail(where, f"no parameter has id {parameter_id}")
                if parameter_id in listed:
                    raise self.fail(where, f"parameter {parameter_id} is listed twice")
                listed.add(parameter_id)
            period = self.period(table["period"], f"{key}.period", tick) if "period" in table else None
            sets.append(SetSpec(name, tuple(members), period))
        return ParameterMap(tuple(parameters), tuple(sets), tick, device, self.events(top))

    def events(self, top: Mapping[str, Any]) -> tuple[EventSpec, ...]:
        events: list[EventSpec] = []
        ids: dict[int, str] = {}
        names: dict[str, str] = {}
        for key, item in self.items(top, "events"):
            table = self.table(item, key, {"id", "name", "type", "description"}, {"id", "name"})
            event_id = self.integer(table["id"], f"{key}.id", 0xFFFF)
            if event_id in ids:
                raise self.fail(f"{key}.id", f"event id {event_id} is already used by {ids[event_id]}")
            ids[event_id] = key
            name = self.name(table["name"], f"{key}.name")
            if name in names:
                raise self.fail(f"{key}.name", f"event name {name!r} is already used by {names[name]}")
            names[name] = key
            payload = self.value_or_struct(table["type"], f"{key}.type") if "type" in table else None
            description = self.text(table["description"], f"{key}.description") if "description" in table else None
            events.append(EventSpec(event_id, name, payload, description))
        return tuple(events)

    def value_or_struct(self, kind: object, key: str) -> str | tuple[Member, ...]:
        """A type key, or an array of struct members with their own names and
        types (a parameter's type, an event's payload)."""
        if not isinstance(kind, list):
            return self.value_type(kind, key)
        if not kind:
            raise self.fail(key, "a struct needs at least one member")
        members: list[Member] = []
        names: set[str] = set()
        for number, member in enumerate(kind):
            where = f"{key}[{number}]"
            table = self.table(member, where, {"name", "type", *EXTRAS}, {"name", "type"})
            if isinstance(table["type"], list):
                raise self.fail(f"{where}.type", "structs inside structs are not supported by the decoder")
            name = self.name(table["name"], f"{where}.name")
            if name in names:
                raise self.fail(f"{where}.name", f"member {name!r} is listed twice")
            names.add(name)
            member_type = self.value_type(table["type"], f"{where}.type")
            members.append(Member(name, member_type, **self.extras(table, where, member_type)))
        return tuple(members)

    def columns(self, parameter: Parameter, key: str, taken: dict[str, tuple[str, Parameter, int]]) -> None:
        """Refuses a column name that another parameter's column, or one of the
        decoder's own columns, has, also in another case (DuckDB resolves
        column names without case); taken holds, by the name folded to one
        case, each column's key, parameter and column number."""
        for number, column in enumerate(parameter.columns()):
            where = f"{key}.name" if isinstance(parameter.type, str) else f"{key}.type[{number}].name"
            mine = f"column {column.name!r} of {_owner(parameter, number)}"
            folded = column.name.casefold()
            if column.name.startswith("__"):
                raise self.fail(
                    where, f"{mine} starts with __, which is kept for the decoder's own columns (__time, __epoch, ...)"
                )
            if folded in self.reserved:
                name, use = self.reserved[folded]
                if name == column.name:
                    raise self.fail(where, f"{mine} would take the name of {use}; rename it")
                raise self.fail(where, f"{mine} differs only in case from {name!r}, the name of {use}; rename it")
            if folded in taken:
                other_key, other, other_number = taken[folded]
                other_name = other.columns()[other_number].name
                if other_name == column.name:
                    raise self.fail(where, f"{mine} is also the column of {_owner(other, other_number)} ({other_key})")
                raise self.fail(
                    where,
                    f"{mine} differs only in case from column {other_name!r} of {_owner(other, other_number)} "
                    f"({other_key}), and DuckDB does not tell such names apart",
                )
            taken[folded] = (where, parameter, number)

    def parameter(self, item: object, key: str) -> Parameter:
        table = self.table(item, key, {"id", "name", "type", *EXTRAS}, {"id", "name", "type"})
        parameter_id = self.integer(table["id"], f"{key}.id", 0xFFFFFFFF)
        name = self.name(table["name"], f"{key}.name")
        if RAW_NAME.match(name):
            raise self.fail(
                f"{key}.name",
                f"{name!r}: names param_<id> are kept for the raw values of parameters that the map lacks",
            )
        value_type = self.value_or_struct(table["type"], f"{key}.type")
        parameter = Parameter(parameter_id, name, value_type, **self.extras(table, key, value_type))
        self.reachable(parameter, key)
        return parameter

    def reachable(self, parameter: Parameter, key: str) -> None:
        """Refuses limits that no raw value of the column's type meets."""
        for number, column in enumerate(parameter.columns()):
            if not column.limited or column.type not in NUMERIC:
                continue
            if raw_range(column.type, column.scale, column.offset, column.minimum, column.maximum) is not None:
                continue
            where = key
            if isinstance(parameter.type, tuple):
                member = parameter.type[number]
                if member.minimum is not None or member.maximum is not None:
                    where = f"{key}.type[{number}]"
            scaled = "" if column.scale is None and column.offset is None else ", scaled,"
            raise self.fail(
                f"{where}.{'min' if column.minimum is not None else 'max'}",
                f"no {column.type} value of {column.name!r}{scaled} is {limits_text(column.minimum, column.maximum)}",
            )


def _owner(parameter: Parameter, number: int) -> str:
    """Who makes a parameter's column number, in words."""
    if isinstance(parameter.type, str):
        return f"parameter {parameter.name!r}"
    return f"member {parameter.type[number].name!r} of {parameter.name!r}"


def map_document(parameter_map: ParameterMap) -> dict[str, Any]:
    """The map as the plain dict that TOML and JSON files hold."""

    def extras(item: Parameter | Member) -> dict[str, Any]:
        return {key: getattr(item, name) for key, name in EXTRAS.items() if getattr(item, name) is not None}

    document: dict[str, Any] = {}
    device = {
        key: value
        for key, value in (("name", parameter_map.device), ("tick", parameter_map.tick and parameter_map.tick.text))
        if value
    }
    if device:
        document["device"] = device
    parameters = []
    for parameter in parameter_map.parameters:
        value_type: Any = (
            parameter.type
            if isinstance(parameter.type, str)
            else [{"name": member.name, "type": member.type, **extras(member)} for member in parameter.type]
        )
        parameters.append({"id": parameter.id, "name": parameter.name, "type": value_type, **extras(parameter)})
    if parameters:
        document["parameters"] = parameters
    sets = [
        {
            "name": named_set.name,
            "parameters": list(named_set.parameters),
            **({"period": named_set.period.text} if named_set.period else {}),
        }
        for named_set in parameter_map.sets
    ]
    if sets:
        document["sets"] = sets
    events = []
    for event in parameter_map.events:
        entry: dict[str, Any] = {"id": event.id, "name": event.name}
        if isinstance(event.type, str):
            entry["type"] = event.type
        elif event.type is not None:
            entry["type"] = [{"name": member.name, "type": member.type, **extras(member)} for member in event.type]
        if event.description is not None:
            entry["description"] = event.description
        events.append(entry)
    if events:
        document["events"] = events
    return document


def map_hash(parameter_map: ParameterMap) -> str:
    """The first 16 hex digits of the SHA-256 of the map's content: the same
    for a map written in TOML or JSON, with other comments or layout, and
    different as soon as an id, a type, a set or an event changes. Generated
    firmware code carries it, and the decoder names it."""
    canonical = json.dumps(map_document(parameter_map), sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(canonical.encode("utf-8")).hexdigest()[:16]


def dump_map(parameter_map: ParameterMap, path: str | os.PathLike[str]) -> None:
    """Writes the map as TOML, or as JSON when the name ends in .json."""
    path = Path(path)
    document = map_document(parameter_map)
    if path.suffix.lower() == ".json":
        path.write_text(json.dumps(document, indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
    else:
        path.write_text(to_toml(document), encoding="utf-8")


def to_toml(document: Mapping[str, Any]) -> str:
    """TOML for a map document: a [device] table, then arrays of tables."""
    lines: list[str] = []
    for key, value in document.items():
        if isinstance(value, dict):
            lines += [f"[{key}]"] + [f"{name} = {_toml_value(item)}" for name, item in value.items()] + [""]
        else:
            for table in value:
                lines += [f"[[{key}]]"] + [f"{name} = {_toml_value(item)}" for name, item in table.items()] + [""]
    return "\n".join(lines)


def _toml_value(value: object) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        # JSON string escapes are valid TOML basic-string escapes.
        return json.dumps(value, ensure_ascii=False).replace("\x7f", "\\u007f")
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, dict):
        return "{ " + ", ".join(f"{key} = {_toml_value(item)}" for key, item in value.items()) + " }"
    if isinstance(value, list):
        return "[" + ", ".join(_toml_value(item) for item in value) + "]"
    raise TypeError(f"cannot write {value!r} as TOML")
