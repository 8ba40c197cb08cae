"""What the generators share: their error and the texts that describe
parameters, members and events."""

from __future__ import annotations

import re
from pathlib import PurePath

from ..limits import limits_text
from ..mapfile import EventSpec, Member, Parameter


class GenerateError(ValueError):
    """A map that cannot be turned into code; the text names the map and the key at fault."""


def one_line(text: str) -> str:
    """Map text on one line, whitespace runs shrunk to one space."""
    return " ".join(text.split())


def type_text(value_type: str | tuple[Member, ...] | None) -> str:
    """u16, or struct {x: i16, y: i16}, or "none"."""
    if value_type is None:
        return "none"
    if isinstance(value_type, str):
        return value_type
    return "struct {" + ", ".join(f"{member.name}: {member.type}" for member in value_type) + "}"


def details(item: Parameter | Member | EventSpec) -> list[str]:
    """Unit, scale, offset and limits, those the map gives."""
    parts = []
    unit = getattr(item, "unit", None)
    scale = getattr(item, "scale", None)
    offset = getattr(item, "offset", None)
    limits = limits_text(getattr(item, "minimum", None), getattr(item, "maximum", None))
    if unit is not None:
        parts.append(f"unit {one_line(unit)}")
    if scale is not None:
        parts.append(f"scale {scale!r}")
    if offset is not None:
        parts.append(f"offset {offset!r}")
    if limits:
        parts.append(f"limits {limits}")
    return parts


def where(origin: str | None, key: str) -> str:
    """The start of an error text: the map file (when known) and the key."""
    return f"{origin}: {key}" if origin else key


def default_prefix(path: str) -> str:
    """The prefix of the generated names for a map file: its name without
    suffix, with what C does not take in a name turned into _."""
    stem = re.sub(r"[^A-Za-z0-9_]", "_", PurePath(path).stem)
    return stem if re.match(r"[A-Za-z]", stem) else f"map_{stem}"
