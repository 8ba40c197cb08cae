"""The column catalogue: per set and column its type, unit, scale, offset,
description and resampling method, as a small table.

Polars and DuckDB drop Arrow field metadata, where the decoder notes units
and scales; the catalogue keeps them where a SQL or polars user can join
them by set and column name (it is written as ``columns.parquet`` beside
aligned outputs, and ``column_catalogue`` builds it for any tables).
"""

from __future__ import annotations

from collections.abc import Mapping

import pyarrow as pa

from .mapfile import ParameterMap

#: The catalogue's file name (without suffix) beside the outputs.
CATALOGUE = "columns"

SCHEMA = pa.schema(
    [
        ("set", pa.string()),
        ("column", pa.string()),
        ("type", pa.string()),
        ("unit", pa.string()),
        ("scale", pa.float64()),
        ("offset", pa.float64()),
        ("description", pa.string()),
        ("method", pa.string()),
    ]
)


def _number(metadata: Mapping[bytes, bytes], key: bytes) -> float | None:
    return float(metadata[key]) if key in metadata else None


def default_method(field: pa.Field) -> str:
    """previous for integers without scale or offset, bool and text (states
    and counters must not take values they never had); linear for floats and
    scaled values."""
    metadata = field.metadata or {}
    if pa.types.is_floating(field.type):
        return "linear"
    if pa.types.is_integer(field.type) and (b"scale" in metadata or b"offset" in metadata):
        return "linear"
    return "previous"


def method_of(field: pa.Field, parameter_map: ParameterMap | None, name: str | None = None) -> str:
    """The map's resample setting for the column (by its name, or by name),
    else the default for its type."""
    column = parameter_map.column(name or field.name) if parameter_map is not None else None
    if column is not None and column.resample is not None:
        return column.resample
    return default_method(field)


def catalogue_rows(key: str, schema: pa.Schema, methods: Mapping[str, str]) -> list[dict[str, object]]:
    """A set's rows: its value columns (not the decoder's __ columns), with
    the method given for each (by column name) or none."""
    rows: list[dict[str, object]] = []
    for field in schema:
        if field.name.startswith("__") or field.name.endswith(".__age"):
            continue
        metadata = field.metadata or {}
        rows.append(
            {
                "set": key,
                "column": field.name,
                "type": str(field.type),
                "unit": metadata[b"unit"].decode() if b"unit" in metadata else None,
                "scale": _number(metadata, b"scale"),
                "offset": _number(metadata, b"offset"),
                "description": metadata[b"description"].decode() if b"description" in metadata else None,
                "method": methods.get(field.name),
            }
        )
    return rows


def column_catalogue(schemas: Mapping[str, pa.Schema], parameter_map: ParameterMap | None = None) -> pa.Table:
    """The catalogue of decoded sets, by set key: one row per value column
    with the method align uses for it."""
    rows = []
    for key, schema in schemas.items():
        rows += catalogue_rows(key, schema, {field.name: method_of(field, parameter_map) for field in schema})
    return pa.Table.from_pylist(rows, schema=SCHEMA)
