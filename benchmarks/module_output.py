"""The module prints two lines to the process's standard output for every
slot it makes; a benchmark's own figures should not drown in them."""

import contextlib
import os


@contextlib.contextmanager
def quiet_stdout():
    """File descriptor 1 goes to /dev/null while inside (C stdio included)."""
    saved = os.dup(1)
    with open(os.devnull, "wb") as null:
        os.dup2(null.fileno(), 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)
