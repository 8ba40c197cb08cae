"""The simulated device: periods it can step through."""

from dataclasses import replace
from pathlib import Path

import pytest

from kvar_stream import Duration, SetSpec, Simulation, load_map, simulate

VEHICLE = load_map(Path(__file__).parents[1] / "examples" / "vehicle.toml")
HALF_NS = Duration.parse("0.5 ns")


class Unwritable:
    """A sink for a simulation that must not send anything."""

    def write(self, packets, capture_ns):
        raise AssertionError(f"{len(packets)} packets were simulated")


@pytest.mark.parametrize(
    "parameter_map, options, what",
    [
        # A map built in Python, which the map file's checks never saw.
        (replace(VEHICLE, sets=(SetSpec("fast", (10,), HALF_NS),)), Simulation(), "set 'fast'"),
        (replace(VEHICLE, sets=(SetSpec("plain", (10,)),)), Simulation(period=HALF_NS), "set 'plain'"),
        (VEHICLE, Simulation(events=HALF_NS), "the events"),
    ],
    ids=["set-period", "default-period", "events"],
)
def test_a_period_below_1_ns_is_refused_before_anything_is_written(tmp_path, parameter_map, options, what):
    # Rounded to 0 ns, such a period kept simulated time from moving on.
    options = replace(options, duration=Duration.parse("1 ms"))
    capture = tmp_path / "never.pcapng"
    with pytest.raises(ValueError, match=rf"the period of {what} \('0.5 ns'\) is shorter than 1 ns"):
        simulate(parameter_map, capture, options, sinks=[Unwritable()])
    assert not capture.exists()
