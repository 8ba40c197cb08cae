"""What a map's limits (``min`` and ``max`` of a parameter or member) mean
for raw values: the range of raw values whose physical value (raw * scale +
offset) lies within them. The generated setters hold values to this range and
the decoder counts the values outside it, both from this one computation, so
that a value a setter produced is never counted.

The numbers are taken as the decimals the map writes; integer ranges are
exact, float ranges are rounded inwards to the raw type
(float32 for f32), so that their ends are values the device can send.
"""

from __future__ import annotations

import math
import struct
import sys
from dataclasses import dataclass
from fractions import Fraction

from .value_types import VALUE_TYPES

#: The integer types with their ranges.
INTEGER_RANGES = {
    key: (-(2 ** (8 * kind.size - 1)), 2 ** (8 * kind.size - 1) - 1) if key[0] == "i" else (0, 2 ** (8 * kind.size) - 1)
    for key, kind in VALUE_TYPES.items()
    if key[0] in "iu"
}
FLOAT32_MAX = struct.unpack("<f", struct.pack("<I", 0x7F7FFFFF))[0]
#: The types whose values have a physical reading (bool and char have none).
NUMERIC = frozenset([*INTEGER_RANGES, "f32", "f64"])

Number = int | float


@dataclass(frozen=True)
class RawRange:
    """The raw values from low to high, both included."""

    low: Number
    high: Number


def number_text(number: float) -> str:
    """A map's number as written: 150 rather than 150.0."""
    text = repr(number)
    return text[:-2] if text.endswith(".0") else text


def limits_text(minimum: float | None, maximum: float | None, unit: str | None = None) -> str:
    """-40 to 150 degC, 0 or more, 100 or less; empty without limits."""
    suffix = f" {unit}" if unit else ""
    if minimum is not None and maximum is not None:
        return f"{number_text(minimum)} to {number_text(maximum)}{suffix}"
    if minimum is not None:
        return f"{number_text(minimum)}{suffix} or more"
    if maximum is not None:
        return f"{number_text(maximum)}{suffix} or less"
    return ""


def type_range(value_type: str) -> RawRange:
    """Every finite value of a numeric type."""
    if value_type in INTEGER_RANGES:
        return RawRange(*INTEGER_RANGES[value_type])
    largest = FLOAT32_MAX if value_type == "f32" else sys.float_info.max
    return RawRange(-largest, largest)


def raw_range(
    value_type: str, scale: float | None, offset: float | None, minimum: float | None, maximum: float | None
) -> RawRange | None:
    """The raw values of value_type whose physical value lies from minimum to
    maximum (either may be None: no limit on that side), or None when there
    is none. scale must not be 0."""
    whole = type_range(value_type)
    step = _decimal(1 if scale is None else scale)
    shift = _decimal(0 if offset is None else offset)
    ends = [None if limit is None else (_decimal(limit) - shift) / step for limit in (minimum, maximum)]
    if step < 0:
        ends.reverse()
    low, high = ends
    if value_type in INTEGER_RANGES:
        first = int(whole.low) if low is None else max(int(whole.low), math.ceil(low))
        last = int(whole.high) if high is None else min(int(whole.high), math.floor(high))
        return RawRange(first, last) if first <= last else None
    start = whole.low if low is None else max(whole.low, _inwards(low, value_type, up=True))
    stop = whole.high if high is None else min(whole.high, _inwards(high, value_type, up=False))
    return RawRange(start, stop) if start <= stop else None


def _decimal(number: float) -> Fraction:
    """A map's number as its author wrote it: 0.01 is a hundredth, not the
    binary fraction nearest to one, so that -40 at a scale of 0.01 is the raw
    value -4000."""
    return Fraction(repr(number))


def _inwards(bound: Fraction, value_type: str, *, up: bool) -> float:
    """The value of the float type nearest to bound on the side of the range
    (up: the least not below it, else the greatest not above it)."""
    try:
        value = _narrow(float(bound), value_type)
    except OverflowError:
        return math.inf if bound > 0 else -math.inf

    def outside(candidate: float) -> bool:
        return not math.isinf(candidate) and (Fraction(candidate) < bound if up else Fraction(candidate) > bound)

    while outside(value):
        value = _next_float(value, math.inf if up else -math.inf, value_type)
    return value


def _narrow(value: float, value_type: str) -> float:
    if value_type == "f64" or math.isinf(value):
        return value
    if abs(value) > FLOAT32_MAX:
        return math.copysign(math.inf, value)
    return float(struct.unpack("<f", struct.pack("<f", value))[0])


def _next_float(value: float, direction: float, value_type: str) -> float:
    if value_type == "f64":
        return math.nextafter(value, direction)
    bits = struct.unpack("<i", struct.pack("<f", value))[0]
    # Sign and magnitude: one more in the bits is one step away from zero, on
    # either side of it.
    if value == 0:
        bits = 1 if direction > 0 else -(2**31) + 1
    elif (value > 0) == (direction > 0):
        bits += 1
    else:
        bits -= 1
    return float(struct.unpack("<f", struct.pack("<i", bits))[0])
