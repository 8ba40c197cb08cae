"""The strict C warnings (src/embedded_kvar_stream/strict_warnings.txt), as
the tests that compile C pass them, with warnings as errors."""

from pathlib import Path

LIBRARY = Path(__file__).resolve().parents[1] / "src" / "embedded_kvar_stream"
_LINES = (LIBRARY / "strict_warnings.txt").read_text().splitlines()
WARNINGS = [line for line in _LINES if line.startswith("-")] + ["-Werror"]
