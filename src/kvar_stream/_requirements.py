"""The pyarrow release that the native modules need, checked before they load.

Both modules link the versioned Arrow libraries of one pyarrow release
(``libarrow.so.1900``). Next to another release, loading them fails with a
loader error that names neither pyarrow nor the release needed, so the
package reads the installed release first. It reads it off the name of
pyarrow's ``.dist-info`` directory, where importlib.metadata finds it too:
importing importlib.metadata would cost the command as much as the rest of
its start.
"""

from __future__ import annotations

import os
import shlex
import sys
from collections.abc import Iterable

#: The major release of pyarrow whose libraries the modules link; the
#: dependency ``pyarrow>=19,<20`` in pyproject.toml pins the same one.
PYARROW_MAJOR = 19


def installed_version(distribution: str, paths: Iterable[str]) -> str | None:
    """The version of the first installation of a distribution along an
    import search path, from the name of its ``<name>-<version>.dist-info``
    directory; "" when the first directory that holds the package has no such
    directory beside it (installed without metadata); None when none holds
    either."""
    prefix, suffix = f"{distribution}-", ".dist-info"
    for entry in paths:
        try:
            names = os.listdir(entry or ".")
        except OSError:
            continue
        for name in names:
            if name.startswith(prefix) and name.endswith(suffix):
                return name[len(prefix) : -len(suffix)]
        if distribution in names:
            return ""
    return None


def pyarrow_problem(paths: Iterable[str] | None = None) -> str | None:
    """What is wrong with the pyarrow found along ``paths`` (sys.path by
    default), in a sentence that says how to fix it; None when its release
    fits or cannot be told."""
    installed = installed_version("pyarrow", sys.path if paths is None else paths)
    if installed == "" or (installed is not None and installed.split(".")[0] == str(PYARROW_MAJOR)):
        return None
    found = f"has {installed}" if installed else "has no pyarrow"
    install = f'{shlex.quote(sys.executable)} -m pip install "pyarrow>={PYARROW_MAJOR},<{PYARROW_MAJOR + 1}"'
    return (
        f"kvar_stream_cpp needs pyarrow {PYARROW_MAJOR}.x; this environment {found}. "
        f"Install it with: {install} (or, if other packages here need that pyarrow, "
        f"install kvar_stream_cpp into a virtual environment of its own)"
    )


def running_as_command() -> bool:
    """Whether this process is the kvar-stream command (its console script
    or python -m kvar_stream), which imports the package before its own code
    runs."""
    if sys.argv and sys.argv[0].rsplit("/", 1)[-1] == "kvar-stream":
        return True
    arguments = sys.orig_argv
    return any(arguments[i : i + 2] == ["-m", "kvar_stream"] for i in range(len(arguments) - 1))


def require_pyarrow() -> None:
    """Raises ImportError naming the pyarrow release needed when the
    installed one does not fit; in the command, exits with status 1 and that
    one line instead of a traceback."""
    problem = pyarrow_problem()
    if problem is None:
        return
    if running_as_command():
        raise SystemExit(f"kvar-stream: error: {problem}")
    raise ImportError(problem, name="pyarrow")
