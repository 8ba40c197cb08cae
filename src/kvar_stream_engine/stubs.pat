# Additions to the generated typing stub (nanobind stubgen pattern file).
# The exception is a plain Python type, which the generator passes over.

^_engine\.__suffix__$:
    class CaptureDamage(ValueError):
        """Damage in a capture; args are (offset, reason)."""
