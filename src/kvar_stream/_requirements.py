"""The decoding module kvar_stream_cpp: optional, and checked before it loads.

The tools (this package, its engine and the command) hand their tables over
the Arrow C data interface and work with any pyarrow. The module, which
``kvar_stream.descriptors`` builds on, is a distribution of its own, brought
by the ``module`` extra; it links the versioned Arrow libraries of one
pyarrow release (``libarrow.so.1900``), and next to another release its
import fails with a loader error that names neither pyarrow nor the release
needed. So the package looks before it imports it: for the module, and for
the pyarrow beside it, read off the names of their ``.dist-info``
directories, where importlib.metadata finds them too (importing
importlib.metadata would cost the command as much as the rest of its start).
"""

from __future__ import annotations

import os
import shlex
import sys
from collections.abc import Iterable

#: The major release of pyarrow whose libraries the module links; the module's
#: dependency ``pyarrow>=19,<20`` (module/pyproject.toml) pins the same one.
PYARROW_MAJOR = 19

#: The extra of the tools that brings the module.
MODULE_EXTRA = "kvar-stream[module]"


def installed_version(distribution: str, paths: Iterable[str]) -> str | None:
    """The version of the first installation of a distribution along an
    import search path, from the name of its ``<name>-<version>.dist-info``
    directory; "" when the first directory that holds its top-level module
    (a package directory or a single-file extension module named after it)
    has no such directory beside it (installed without metadata); None when
    none holds either."""
    prefix, suffix = f"{distribution}-", ".dist-info"
    for entry in paths:
        try:
            names = os.listdir(entry or ".")
        except OSError:
            continue
        for name in names:
            if name.startswith(prefix) and name.endswith(suffix):
                return name[len(prefix) : -len(suffix)]
        if any(name == distribution or name.startswith(f"{distribution}.") for name in names):
            return ""
    return None


def _pip_install(requirement: str) -> str:
    return f'{shlex.quote(sys.executable)} -m pip install "{requirement}"'


def module_problem(paths: Iterable[str] | None = None) -> str | None:
    """What keeps the module found along ``paths`` (sys.path by default)
    from loading, in a sentence that says how to fix it; None when nothing
    does, or when it cannot be told."""
    search = list(sys.path if paths is None else paths)
    if installed_version("kvar_stream_cpp", search) is None:
        return (
            f"this needs the decoding module kvar_stream_cpp, which is not installed here. "
            f"Install it with: {_pip_install(MODULE_EXTRA)}"
        )
    installed = installed_version("pyarrow", search)
    if installed == "" or (installed is not None and installed.split(".")[0] == str(PYARROW_MAJOR)):
        return None
    found = f"has {installed}" if installed else "has no pyarrow"
    return (
        f"kvar_stream_cpp needs pyarrow {PYARROW_MAJOR}.x; this environment {found}. "
        f"Install it with: {_pip_install(f'pyarrow>={PYARROW_MAJOR},<{PYARROW_MAJOR + 1}')} "
        f"(or, if other packages here need that pyarrow, install {MODULE_EXTRA} into a virtual "
        f"environment of its own: the tools alone work with any pyarrow)"
    )


def running_as_command() -> bool:
    """Whether this process is the kvar-stream command (its console script
    or python -m kvar_stream), which imports the package before its own code
    runs."""
    if sys.argv and sys.argv[0].rsplit("/", 1)[-1] == "kvar-stream":
        return True
    arguments = sys.orig_argv
    return any(arguments[i : i + 2] == ["-m", "kvar_stream"] for i in range(len(arguments) - 1))


def require_module() -> None:
    """Raises ImportError saying how to install what the module needs when
    it is missing or the installed pyarrow does not fit it; in the command,
    exits with status 1 and that one line instead of a traceback."""
    problem = module_problem()
    if problem is None:
        return
    if running_as_command():
        raise SystemExit(f"kvar-stream: error: {problem}")
    raise ImportError(problem, name="kvar_stream_cpp")
