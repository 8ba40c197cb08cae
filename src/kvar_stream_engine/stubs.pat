# Additions to the generated typing stub (nanobind stubgen pattern file).
# The exception is a plain Python type, which the generator passes over.

^_engine\.__suffix__$:
    class CaptureDamage(ValueError):
        """Damage in a capture; args are (offset, reason)."""

# The engine's plain-value arguments and results, typed as the package uses them.
^_engine\.__prefix__$:
    from typing import Any

    import pyarrow

Engine.collect$:
    def collect(self, everything: bool = False) -> list[tuple[str, str, int | None, Table]]:
        \doc

Table.to_pyarrow$:
    def to_pyarrow(self) -> pyarrow.Table:
        \doc

Engine.summary$:
    def summary(self) -> dict[str, Any]:
        \doc
