"""The map's limits as raw values: the range a generated setter holds a
value to, and outside which the decoder counts values."""

import pytest

from kvar_stream.limits import RawRange, limits_text, raw_range

FLOAT32_MAX = 3.4028234663852886e38


@pytest.mark.parametrize(
    "arguments, expected",
    [
        # Decimals as written: -40 at a hundredth is the raw value -4000, though
        # the binary 0.01 is a little more than a hundredth.
        (("i16", 0.01, None, -40, 125), RawRange(-4000, 12500)),
        (("i16", 0.3, None, 0.3, 0.9), RawRange(1, 3)),
        # A negative scale turns the range round.
        (("i16", -0.05, None, -100, 50), RawRange(-1000, 2000)),
        (("u16", 0.1, 50, None, 60), RawRange(0, 100)),
        # Held to the type's range; one side open.
        (("i8", 0.5, None, None, 100), RawRange(-128, 127)),
        (("u64", 0.001, None, None, 1e9), RawRange(0, 10**12)),
        (("u64", None, None, None, None), RawRange(0, 2**64 - 1)),
        # Floats round inwards: 0.1 is no float32, and neither are its neighbours here.
        (("f32", 1.0, None, 0.1, 0.2), RawRange(0.10000000149011612, 0.19999998807907104)),
        (("f32", None, None, None, None), RawRange(-FLOAT32_MAX, FLOAT32_MAX)),
        (("f64", 0.5, -10, -60, 20), RawRange(-100.0, 60.0)),
        (("f32", None, None, 1e39, None), None),
        (("u8", None, None, 255.5, None), None),
        (("i32", 1e-300, None, 1e300, None), None),
    ],
    ids=[
        "decimal-scale",
        "decimal-ends",
        "negative-scale",
        "offset",
        "type-range",
        "u64",
        "no-limits",
        "f32-inwards",
        "f32-whole",
        "f64",
        "beyond-f32",
        "between-integers",
        "beyond-double",
    ],
)
def test_limits_become_the_raw_values_within_them(arguments, expected):
    assert raw_range(*arguments) == expected


def test_limits_read_as_the_map_writes_them():
    assert [limits_text(-40.0, 150.0, "degC"), limits_text(0.5, None), limits_text(None, 1e9, "m")] == [
        "-40 to 150 degC",
        "0.5 or more",
        "1000000000 m or less",
    ]
