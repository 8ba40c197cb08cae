"""Physical values in firmware: per column that has a scale, an offset or
limits, its constants and two functions in the header, from the physical
value to the raw one (rounded to the nearest, held to the raw range) and
back.

The functions compute in float where float tells every raw value of the
column apart with room to spare (8- and 16-bit raw values over a moderate
offset, and f32), and in double otherwise, so that a Cortex-M4 converts the
common small values with its single-precision unit and no value is rounded
to a neighbour.
"""

from __future__ import annotations

import math
import struct
from dataclasses import dataclass

from ..limits import INTEGER_RANGES, NUMERIC, RawRange, limits_text, raw_range
from ..mapfile import Column
from .c_text import comment, define, integer, real

#: The physical value's type must resolve this fraction of a raw step over
#: the column's physical range.
_RESOLUTION = 64
_FLOAT_TYPES = {"f32": "float", "f64": "double"}


def has_physical(column: Column) -> bool:
    """Whether the column gets constants and functions: a number with a
    scale, an offset or limits."""
    scaled = column.scale is not None or column.offset is not None
    return column.type in NUMERIC and (scaled or column.limited)


@dataclass(frozen=True)
class Physical:
    """One column's physical reading in C: names, the type it computes in,
    and the raw range its values are held to."""

    column: Column
    upper: str  # PREFIX_COLUMN
    function: str  # prefix_column
    raw_type: str  # the C type of the raw value
    c_type: str  # float or double
    bounds: RawRange

    @classmethod
    def of(cls, column: Column, prefix: str, raw_type: str) -> Physical:
        bounds = raw_range(column.type, column.scale, column.offset, column.minimum, column.maximum)
        assert bounds is not None  # load_map refuses limits that no value meets
        return cls(
            column,
            f"{prefix.upper()}_{column.name.upper()}",
            f"{prefix}_{column.name}",
            raw_type,
            physical_type(column, bounds),
            bounds,
        )

    @property
    def scale(self) -> float:
        return 1.0 if self.column.scale is None else self.column.scale

    @property
    def offset(self) -> float:
        return 0.0 if self.column.offset is None else self.column.offset

    def macros(self) -> list[str]:
        """The names this column defines in the header."""
        names = [f"{self.upper}_{suffix}" for suffix in ("SCALE", "OFFSET", "RAW_MIN", "RAW_MAX")]
        names += [f"{self.upper}_{suffix}" for suffix, limit in self.limits() if limit is not None]
        return names

    def functions(self) -> list[str]:
        return [f"{self.function}_raw", f"{self.function}_physical"]

    def limits(self) -> list[tuple[str, float | None]]:
        return [("MIN", self.column.minimum), ("MAX", self.column.maximum)]

    def raw_literal(self, value: int | float) -> str:
        return integer(int(value), self.column.type) if self.column.type in INTEGER_RANGES else real(value, self.c_type)

    def declarations(self) -> list[str]:
        column, upper, c_type = self.column, self.upper, self.c_type
        unit = f" in {column.unit}" if column.unit else ""
        held = limits_text(column.minimum, column.maximum, column.unit)
        lines = comment(
            f"{column.name}{unit} is its raw {column.type} value times {upper}_SCALE plus {upper}_OFFSET"
            + (f", within {held}" if held else "")
            + f". {self.function}_raw gives the raw value nearest to a physical one, held to "
            f"{upper}_RAW_MIN..{upper}_RAW_MAX (a NaN gives {upper}_RAW_MIN); "
            f"{self.function}_physical reads a raw value back."
        )
        lines += define(f"{upper}_SCALE", real(self.scale, c_type))
        lines += define(f"{upper}_OFFSET", real(self.offset, c_type))
        lines += define(f"{upper}_RAW_MIN", self.raw_literal(self.bounds.low))
        lines += define(f"{upper}_RAW_MAX", self.raw_literal(self.bounds.high))
        for suffix, limit in self.limits():
            if limit is not None:
                lines += define(f"{upper}_{suffix}", real(limit, c_type))
        return lines + [""] + self.to_raw() + [""] + self.to_physical()

    def to_raw(self) -> list[str]:
        upper, c_type, raw = self.upper, self.c_type, self.raw_type
        lines = [
            f"static inline {raw} {self.function}_raw({c_type} value)",
            "{",
            f"    const {c_type} raw = (value - {upper}_OFFSET) / {upper}_SCALE;",
        ]
        integral = self.column.type in INTEGER_RANGES
        if integral:
            lines.append(f"    {raw} whole;")
        low, high = self.bounds.low, self.bounds.high
        if integral:
            # The float nearest each end on its inside: every raw value
            # between them converts to the integer type.
            low, high = _held(int(low), c_type, up=True), _held(int(high), c_type, up=False)
        lines += [
            "",
            f"    if (!(raw >= {real(low, c_type)})) {{",
            f"        return {upper}_RAW_MIN;",
            "    }",
            f"    if (raw > {real(high, c_type)}) {{",
            f"        return {upper}_RAW_MAX;",
            "    }",
        ]
        if not integral:
            return [*lines, "    return raw;", "}"]
        half = real(0.5, c_type)
        return [
            *lines,
            f"    whole = ({raw})raw;",
            f"    if (raw - ({c_type})whole >= {half}) {{",
            f"        whole = ({raw})(whole + 1);",
            f"    }} else if (raw - ({c_type})whole <= -{half}) {{",
            f"        whole = ({raw})(whole - 1);",
            "    }",
            "    return whole;",
            "}",
        ]

    def to_physical(self) -> list[str]:
        upper, c_type = self.upper, self.c_type
        return [
            f"static inline {c_type} {self.function}_physical({self.raw_type} raw)",
            "{",
            f"    return ({c_type})raw * {upper}_SCALE + {upper}_OFFSET;",
            "}",
        ]


def physical_type(column: Column, bounds: RawRange) -> str:
    """float or double: the type the column's functions compute in."""
    if column.type in _FLOAT_TYPES:
        return _FLOAT_TYPES[column.type]
    if column.type not in ("i8", "u8", "i16", "u16"):
        return "double"
    scale = abs(1.0 if column.scale is None else column.scale)
    offset = 0.0 if column.offset is None else column.offset
    widest = max(abs(bounds.low * scale + offset), abs(bounds.high * scale + offset))
    return "float" if _float32_ulp(widest) * _RESOLUTION <= scale else "double"


def _float32_ulp(value: float) -> float:
    """The distance from value to the next float32 away from zero."""
    if value == 0:
        return 2.0**-149
    return 2.0 ** (math.frexp(value)[1] - 24)


def _held(value: int, c_type: str, *, up: bool) -> float:
    """The value of the C type nearest to the integer value, not beyond it
    (up: the least not below it, else the greatest not above it)."""
    if c_type == "double":
        nearest = float(value)
        if (nearest < value) if up else (nearest > value):
            nearest = math.nextafter(nearest, math.inf if up else -math.inf)
        return nearest
    nearest = struct.unpack("<f", struct.pack("<f", float(value)))[0]
    # 8- and 16-bit values are all exact in float.
    assert nearest == value
    return float(nearest)
