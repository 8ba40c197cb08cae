"""Files that appear whole or not at all: written under a hidden temporary
name beside their final one (``.<name>.part``, which pyarrow, polars and
DuckDB skip), then renamed, which replaces the final name in one step."""

from __future__ import annotations

import json
import os
from pathlib import Path
from typing import Any


def partial_path(path: Path) -> Path:
    """Where a file is written until it is complete."""
    return path.with_name(f".{path.name}.part")


def replace_durably(temporary: Path, path: Path) -> None:
    """Gives a complete file its final name, both on disk before it returns
    (a power cut leaves the old file or the new one, whole)."""
    with open(temporary, "rb") as written:
        os.fsync(written.fileno())
    os.replace(temporary, path)
    descriptor = os.open(path.parent, os.O_RDONLY)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def write_json(path: Path, document: dict[str, Any]) -> None:
    """Replaces path with the document in one step, so that readers never see half of it."""
    temporary = partial_path(path)
    temporary.write_text(json.dumps(document, indent=2) + "\n", encoding="utf-8")
    os.replace(temporary, path)
