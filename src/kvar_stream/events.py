"""Typed event payloads: events whose map declares a payload type get its
values as columns of the events table, laid out as the generated firmware
code sends them (members packed in order, little-endian), named and noted as
parameters are: ``<event>`` for a single value, ``<event>_<member>`` for a
struct. Other events, and payloads of another length than declared, keep
the raw ``payload``; a typed event's payload is null once read into its
columns."""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from .mapfile import Column, EventSpec

_NUMPY = {
    "i8": "<i1",
    "u8": "<u1",
    "i16": "<i2",
    "u16": "<u2",
    "i32": "<i4",
    "u32": "<u4",
    "i64": "<i8",
    "u64": "<u8",
    "f32": "<f4",
    "f64": "<f8",
    "bool": "<u1",
    "char": "<u1",
}
_ARROW = {
    "i8": pa.int8(),
    "u8": pa.uint8(),
    "i16": pa.int16(),
    "u16": pa.uint16(),
    "i32": pa.int32(),
    "u32": pa.uint32(),
    "i64": pa.int64(),
    "u64": pa.uint64(),
    "f32": pa.float32(),
    "f64": pa.float64(),
    "bool": pa.bool_(),
    "char": pa.string(),
}


def _physical(column: Column, physical: bool) -> bool:
    """Whether the column's values are scaled here (as --physical does for parameters)."""
    scaled = column.scale is not None or column.offset is not None
    return scaled and physical and column.type not in ("bool", "char")


def _field(column: Column, physical: bool) -> pa.Field:
    metadata = {key: value for key, value in (("unit", column.unit), ("description", column.description)) if value}
    if _physical(column, physical):
        return pa.field(column.name, pa.float64(), metadata=metadata or None)
    if column.scale is not None or column.offset is not None:
        metadata.update(
            {
                key: repr(value)
                for key, value in (("scale", column.scale), ("offset", column.offset))
                if value is not None
            }
        )
    return pa.field(column.name, _ARROW[column.type], metadata=metadata or None)


def _array(values: np.ndarray, column: Column, physical: bool, present: np.ndarray) -> pa.Array:
    if column.type == "char":
        # One character per byte, read as Latin-1, as the decoder reads char parameters.
        text = [chr(value) for value in values.tolist()]
        full: list[str | None] = [None] * len(present)
        for place, value in zip(np.flatnonzero(present), text):
            full[place] = value
        return pa.array(full, pa.string())
    spread = np.zeros(len(present), values.dtype)
    spread[present] = values
    if column.type == "bool":
        return pa.array(spread != 0, mask=~present, type=pa.bool_())
    if _physical(column, physical):
        scale = column.scale if column.scale is not None else 1.0
        return pa.array(spread.astype(np.float64) * scale + (column.offset or 0.0), mask=~present, type=pa.float64())
    return pa.array(spread, mask=~present, type=_ARROW[column.type])


def events_schema(events: Sequence[EventSpec], physical: bool) -> list[pa.Field]:
    """The typed columns the events table gains, in the map's order."""
    return [_field(column, physical) for event in events for column in event.columns()]


def typed_events(table: pa.Table, events: Sequence[EventSpec], physical: bool = False) -> pa.Table:
    """The events table with the declared payloads read into their columns."""
    typed = [event for event in events if event.type is not None]
    if not typed:
        return table
    count = table.num_rows
    ids = np.asarray(table.column("event_id").to_numpy(zero_copy_only=False))
    payloads = table.column("payload").combine_chunks()
    lengths = np.asarray(pc.fill_null(pc.call_function("binary_length", [payloads]), -1).to_numpy(zero_copy_only=False))
    raw = np.ones(count, bool)
    for event in typed:
        columns = event.columns()
        present = (ids == event.id) & (lengths == event.size)
        raw &= ~present
        data = b"".join(payloads.take(pa.array(np.flatnonzero(present))).to_pylist())
        layout = np.dtype([(f"m{number}", _NUMPY[column.type]) for number, column in enumerate(columns)])
        records = np.frombuffer(data, layout)
        for number, column in enumerate(columns):
            values = _array(records[f"m{number}"], column, physical, present)
            table = table.append_column(_field(column, physical), values)
    kept = pc.call_function("if_else", [pa.array(raw), payloads, pa.scalar(None, payloads.type)])
    return table.set_column(table.schema.get_field_index("payload"), table.schema.field("payload"), kept)
