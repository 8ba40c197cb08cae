"""Keeping the decoder's diagnostic lines out of standard output.

The extension module prints a few lines (one pair per parameter slot it
creates) through C stdio to file descriptor 1, past Python's sys.stdout: in a
pipeline they would mix into the data a command writes there, and in a
notebook they appear late or not at all. ``NativeStdout`` points descriptor 1
elsewhere for the duration of a call into the module and then hands what was
printed to a Python stream, or drops it.
"""

from __future__ import annotations

import ctypes
import os
import sys
import tempfile
from typing import TextIO

_libc = ctypes.CDLL(None)


class NativeStdout:
    """Context manager: while inside, what native code writes to file
    descriptor 1 goes to ``target`` (a text stream) or, with None, nowhere.

    Descriptor 1 belongs to the whole process: other threads that write to
    standard output meanwhile are redirected too.
    """

    def __init__(self, target: TextIO | None = None) -> None:
        self.target = target
        self._sink = tempfile.TemporaryFile() if target is not None else open(os.devnull, "wb")
        self._saved: int | None = None

    def __enter__(self) -> NativeStdout:
        sys.stdout.flush()
        _libc.fflush(None)
        self._saved = os.dup(1)
        os.dup2(self._sink.fileno(), 1)
        return self

    def __exit__(self, *exc_info: object) -> None:
        # C stdio buffers the lines; they must reach the sink, not the real stdout.
        _libc.fflush(None)
        assert self._saved is not None
        os.dup2(self._saved, 1)
        os.close(self._saved)
        self._saved = None
        if self.target is not None:
            self._sink.seek(0)
            text = self._sink.read().decode("utf-8", "replace")
            self._sink.seek(0)
            self._sink.truncate()
            if text:
                self.target.write(text)
                self.target.flush()

    def close(self) -> None:
        self._sink.close()
