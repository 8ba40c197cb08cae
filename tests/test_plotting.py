"""Plots of decoded tables: physical values and units on the axes, one
labelled line per set, and the parameters a plot can be asked for."""

import matplotlib.pyplot as plt
import numpy as np
import pyarrow as pa
import pytest

from kvar_stream.plotting import MAX_PANELS, PlotError, draw_parameters

RAW = [-2500, 0, 1250, 2500]


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def set_table(values, field, times=(0, 10, 20, 30)):
    """A decoded set table over device time in milliseconds, with one value column."""
    return pa.Table.from_arrays(
        [pa.array(times, pa.duration("ms")), pa.array([0] * len(times), pa.uint32()), values],
        schema=pa.schema([pa.field("__time", pa.duration("ms")), pa.field("__epoch", pa.uint32()), field]),
    )


def lines_of(figure):
    return [(line.get_label(), list(line.get_ydata())) for line in figure.axes[0].get_lines()]


@pytest.mark.parametrize(
    "values, field",
    [
        (
            pa.array(RAW, pa.int16()),
            pa.field("accel_x", pa.int16(), metadata={"unit": "m/s2", "scale": "0.001", "offset": "1.0"}),
        ),
        (
            pa.array([value * 0.001 + 1.0 for value in RAW]),
            pa.field("accel_x", pa.float64(), metadata={"unit": "m/s2"}),
        ),
    ],
    ids=["raw-counts-with-scale", "physical-values"],
)
def test_values_are_plotted_in_physical_units_whatever_the_decode(values, field):
    figure = draw_parameters({"imu": set_table(values, field)}, ["accel_x"])
    assert figure.axes[0].get_ylabel() == "accel_x (m/s2)"
    [(_, plotted)] = lines_of(figure)
    np.testing.assert_allclose(plotted, [-1.5, 1.0, 2.25, 3.5])


def test_a_column_of_several_sets_draws_one_line_per_set_named_after_it():
    tables = {
        key: set_table(pa.array([number] * 4, pa.int64()), pa.field("__sequence", pa.int64()))
        for number, key in enumerate(("engine", "imu", "power"))
    }
    figure = draw_parameters(tables, ["__sequence"])
    assert lines_of(figure) == [("engine", [0] * 4), ("imu", [1] * 4), ("power", [2] * 4)]
    assert [text.get_text() for text in figure.axes[0].get_legend().get_texts()] == ["engine", "imu", "power"]


@pytest.mark.parametrize(
    "name, message",
    [
        ("payload", r"no column 'payload' \(columns: label, rpm\)"),
        ("label", r"column 'label' holds string values, not numbers"),
    ],
    ids=["event-column", "text-column"],
)
def test_what_cannot_be_plotted_is_refused_by_name(name, message):
    tables = {
        "engine": set_table(pa.array([1, 2, 3, 4], pa.uint16()), pa.field("rpm", pa.uint16())),
        "events": pa.table({"payload": pa.array([b"\x00"], pa.binary())}),
    }
    tables["engine"] = tables["engine"].append_column("label", pa.array(list("abcd")))
    with pytest.raises(PlotError, match=message):
        draw_parameters(tables, [name])


def test_infinite_values_leave_a_gap_and_are_counted_by_column():
    tables = {
        "engine": set_table(pa.array([1.0, float("inf"), -float("inf"), 2.0]), pa.field("coolant", pa.float64())),
        # Finite raw counts made infinite by their scale.
        "imu": set_table(
            pa.array([0, 2, 3, 4], pa.int16()), pa.field("coolant", pa.int16(), metadata={"scale": "1e308"})
        ),
    }
    told = []
    figure = draw_parameters(tables, ["coolant"], on_warning=told.append)
    assert told == [
        "column 'coolant' of set 'engine': 2 infinite values left out of the plot",
        "column 'coolant' of set 'imu': 3 infinite values left out of the plot",
    ]
    engine = lines_of(figure)[0][1]
    assert engine[0::3] == [1.0, 2.0] and all(np.isnan(engine[1:3]))


def test_one_image_holds_a_bounded_number_of_panels():
    # Each panel grew the image by about 2 MB: 2,000 columns took 2.6 GB.
    tables = {"engine": set_table(pa.array([1, 2, 3, 4], pa.uint16()), pa.field("rpm", pa.uint16()))}
    assert len(draw_parameters(tables, ["rpm"] * MAX_PANELS).axes) == MAX_PANELS
    with pytest.raises(PlotError, match=rf"{MAX_PANELS + 1} parameters: one image holds at most {MAX_PANELS} panels"):
        draw_parameters(tables, ["rpm"] * (MAX_PANELS + 1))


def test_a_csv_directory_gets_its_units_and_scales_back_from_the_catalogue(tmp_path):
    import pyarrow.csv as pa_csv

    from kvar_stream import column_catalogue
    from kvar_stream.plotting import load_decoded

    field = pa.field("accel_x", pa.int16(), metadata={"unit": "m/s2", "scale": "0.001"})
    table = set_table(pa.array([1000, 2000, 3000, 4000], pa.int16()), field)
    pa_csv.write_csv(table, tmp_path / "imu.csv")
    pa_csv.write_csv(column_catalogue({"imu": table.schema}), tmp_path / "columns.csv")
    tables = load_decoded(tmp_path)
    assert list(tables) == ["imu"]
    assert tables["imu"].schema.field("accel_x").metadata == {
        b"unit": b"m/s2",
        b"scale": b"0.001",
        b"resample": b"linear",
    }
    (line,) = lines_of(draw_parameters(tables, ["accel_x"]))
    assert list(line[1]) == [1.0, 2.0, 3.0, 4.0]
