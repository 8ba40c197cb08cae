"""Plots of decoded parameters over device time, as PNG files."""

from __future__ import annotations

import os
from collections.abc import Callable
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np
import pyarrow as pa
import pyarrow.csv as pa_csv
import pyarrow.feather as feather
import pyarrow.parquet as pq

from .mapfile import EVENTS

if TYPE_CHECKING:
    from matplotlib.figure import Figure

#: Panels in one image: each costs about 2 MB and tens of milliseconds to
#: draw, and a taller image is no longer read at a glance.
MAX_PANELS = 20


def load_decoded(directory: str | os.PathLike[str]) -> dict[str, pa.Table]:
    """The set tables that decode wrote into directory, by key."""
    tables = {}
    for path in sorted(Path(directory).iterdir()):
        if path.stem == EVENTS:
            continue
        if path.suffix == ".parquet":
            tables[path.stem] = pq.read_table(path)
        elif path.suffix == ".feather":
            tables[path.stem] = feather.read_table(path)
        elif path.suffix == ".csv":
            tables[path.stem] = pa_csv.read_csv(path)
    return tables


def find_columns(tables: dict[str, pa.Table], name: str) -> list[tuple[str, str]]:
    """(set key, column) pairs for a parameter name: the column itself, or
    every member column of a struct parameter."""
    found = [(key, name) for key, table in tables.items() if name in table.column_names]
    if not found:
        found = [
            (key, column)
            for key, table in tables.items()
            for column in table.column_names
            if column.startswith((name + "_", name + "."))
        ]
    return found


def _time_axis(table: pa.Table, origin: int | None) -> tuple[np.ndarray, str]:
    """Seconds of device time anchored to the capture clock (continuous over
    device resets and clock wraps) where known, else device time."""
    if origin is not None:
        wall = table.column("__wall_time").cast(pa.int64()).to_numpy(zero_copy_only=False)
        return (wall - origin) / 1e9, "device time anchored to the capture (s)"
    if "__time" in table.column_names:
        column = table.column("__time")
        unit = column.type.unit
        return column.cast(pa.int64()).to_numpy() / {"s": 1, "ms": 1e3, "us": 1e6, "ns": 1e9}[unit], "device time (s)"
    if "__device_time" in table.column_names:
        return table.column("__device_time").to_numpy().astype(float), "device time (ticks)"
    return table.column("__timestamp").to_numpy().astype(float), "device timestamp (ticks)"


class PlotError(ValueError):
    """A parameter that cannot be plotted: not in the tables, or not a number."""


def _values(table: pa.Table, column: str) -> tuple[np.ndarray, str]:
    """The column's values as float64, raw values scaled as the field's
    metadata says, and the unit they are in ("" when the metadata names none)."""
    array = table.column(column)
    if not (pa.types.is_integer(array.type) or pa.types.is_floating(array.type) or pa.types.is_boolean(array.type)):
        raise PlotError(f"column {column!r} holds {array.type} values, not numbers")
    values = array.to_numpy(zero_copy_only=False).astype(float)
    metadata = table.schema.field(column).metadata or {}
    # Without --physical the decoder keeps the raw counts and notes the
    # conversion; a plot shows physical values either way.
    # What overflows is infinite, which draw_parameters leaves out and counts.
    with np.errstate(over="ignore"):
        if b"scale" in metadata:
            values = values * float(metadata[b"scale"])
        if b"offset" in metadata:
            values = values + float(metadata[b"offset"])
    return values, metadata.get(b"unit", b"").decode()


def draw_parameters(
    tables: dict[str, pa.Table],
    names: list[str],
    title: str | None = None,
    on_warning: Callable[[str], None] | None = None,
) -> Figure:
    """One panel per name (at most MAX_PANELS), over device time; a device
    reset starts a new line. A name found in several sets draws a line per
    set, labelled with the set's name; a struct parameter draws a line per
    member. Infinite values leave a gap, and on_warning is told how many of
    each column's were left out."""
    if len(names) > MAX_PANELS:
        raise PlotError(f"{len(names)} parameters: one image holds at most {MAX_PANELS} panels")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    tables = {key: table for key, table in tables.items() if key != EVENTS}
    chosen = []
    for name in names:
        columns = find_columns(tables, name)
        if not columns:
            known = sorted(
                {column for table in tables.values() for column in table.column_names if not column.startswith("__")}
            )
            raise PlotError(f"no column {name!r} (columns: {', '.join(known)})")
        chosen.append((name, columns))
    walls = [table.column("__wall_time") for table in tables.values() if "__wall_time" in table.column_names]
    origin = None
    if walls and all(wall.null_count == 0 for wall in walls) and any(len(wall) for wall in walls):
        origin = min(int(wall.cast(pa.int64()).to_numpy().min()) for wall in walls if len(wall))
    figure, axes = plt.subplots(len(chosen), 1, sharex=True, figsize=(9, 2.4 * len(chosen) + 0.6), squeeze=False)
    label = "device time"
    for axis, (name, columns) in zip(axes[:, 0], chosen):
        several_sets = len({key for key, _ in columns}) > 1
        units = set()
        for number, (key, column) in enumerate(columns):
            table = tables[key]
            x, label = _time_axis(table, origin)
            y, unit = _values(table, column)
            infinite = np.isinf(y)
            if infinite.any():
                # A line leaves them out without a word: say so.
                y[infinite] = np.nan
                count = int(infinite.sum())
                if on_warning is not None:
                    on_warning(
                        f"column {column!r} of set {key!r}: {count} infinite "
                        f"{'value' if count == 1 else 'values'} left out of the plot"
                    )
            units.add(unit)
            epochs = table.column("__epoch").to_numpy() if "__epoch" in table.column_names else np.zeros(len(x))
            line_label = column if not several_sets else key if column == name else f"{key}: {column}"
            for epoch in np.unique(epochs):
                mine = epochs == epoch
                order = np.argsort(x[mine], kind="stable")
                axis.plot(
                    x[mine][order],
                    y[mine][order],
                    color=f"C{number}",
                    linewidth=1,
                    label=line_label if epoch == epochs[0] else None,
                )
        unit = units.pop() if len(units) == 1 else ""
        axis.set_ylabel(name + (f" ({unit})" if unit else ""))
        if len(columns) > 1:
            axis.legend(loc="upper right", fontsize="small")
        axis.grid(True, alpha=0.3)
    axes[-1, 0].set_xlabel(label)
    if title:
        figure.suptitle(title)
    figure.tight_layout()
    return figure


def plot_parameters(
    tables: dict[str, pa.Table],
    names: list[str],
    path: str | os.PathLike[str],
    title: str | None = None,
    on_warning: Callable[[str], None] | None = None,
) -> Path:
    """The plot of draw_parameters, written to path as PNG."""
    import matplotlib.pyplot as plt

    figure = draw_parameters(tables, names, title, on_warning)
    path = Path(path)
    try:
        figure.savefig(path, dpi=90)
    finally:
        plt.close(figure)
    return path
