"""Messages a user can act on: system errors named by the file or address at
fault and what to do about them, and missing optional extras."""

from __future__ import annotations

import errno
import importlib
import os
import re
from types import ModuleType
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from ...capture import CaptureError

#: The extra of kvar-stream that brings each optional library, by the
#: name of the library's top-level module.
EXTRAS = {"matplotlib": "plot", "dask": "fleet", "distributed": "fleet"}

_ERRNO_TEXT = re.compile(r"\[Errno -?\d+\] ")

#: What an error number means for a named file: {file} is its name, {parent}
#: the directory it is in.
_FILE_MESSAGES = {
    errno.EEXIST: "{file} exists already: remove it or choose another name",
    errno.EACCES: "{file}: permission denied: check its permissions, or choose a place you can write to",
    errno.EPERM: "{file}: not permitted: check its permissions, or choose a place you can write to",
    errno.EISDIR: "{file} is a directory: give a file",
    errno.ENOTDIR: "{file}: a part of this path is a file, not a directory",
    errno.ENOSPC: "{file}: no space left on the disk",
    errno.EFBIG: "{file}: larger than this process may write (see ulimit -f)",
    errno.ELOOP: "{file} is a link: links inside an output directory are not followed; remove it",
    errno.EROFS: "{file}: the file system is read-only: choose another place",
    errno.ENAMETOOLONG: "{file}: the name is too long",
}

#: What an error number means for a socket or a device (no file name).
_OTHER_MESSAGES = {
    errno.EADDRINUSE: "the address is in use: another program listens on this port; stop it or choose another --port",
    errno.EADDRNOTAVAIL: "this machine has no such address: give one of its own addresses (or 0.0.0.0)",
    errno.EACCES: "permission denied (ports below 1024 need root: choose another port)",
    errno.ECONNREFUSED: "nothing listens there (the datagrams were refused)",
    errno.ENETUNREACH: "the network cannot be reached from this machine",
    errno.EHOSTUNREACH: "the host cannot be reached from this machine",
}


class MissingExtra(Exception):
    """An optional library that a command needs is not installed."""


def require_extra(module: str, command: str) -> ModuleType:
    """Imports module, or raises MissingExtra naming the extra that brings it."""
    try:
        return importlib.import_module(module)
    except ModuleNotFoundError as error:
        root = module.partition(".")[0]
        if error.name is not None and error.name.partition(".")[0] != root:
            raise  # the library is there but broken: its own message says more
        extra = EXTRAS[root]
        raise MissingExtra(
            f'{command} needs {root}, which is not installed here: pip install "kvar-stream[{extra}]"'
        ) from None


def cobs_hint(error: CaptureError) -> str:
    """For a file that is no capture but a serial link's COBS-framed
    stream, the command that reads it; otherwise nothing."""
    from ...framing import looks_like_cobs

    if error.offset != 0 or error.path == "-" or not looks_like_cobs(error.path):
        return ""
    return (
        " (it holds a COBS-framed packet stream, as a serial link carries: read it with "
        f"kvar-stream serial {error.path})"
    )


def without_errno(text: str) -> str:
    """text without Python's "[Errno N] " prefixes, which tell a user nothing."""
    return _ERRNO_TEXT.sub("", text)


def describe_os_error(error: OSError) -> str:
    """The error's text without Python's "[Errno N]" prefix, naming the file
    or address and what to do. An error that wraps another (raised from it,
    as "cannot listen on HOST:PORT: <error>") keeps its own words."""
    inner = _system_error(error)
    if inner is None:
        return without_errno(str(error))
    described = _describe(inner)
    if inner is error:
        return described
    return str(error).replace(str(inner), described)


def _system_error(error: BaseException) -> OSError | None:
    seen: BaseException | None = error
    while seen is not None:
        if isinstance(seen, OSError) and seen.errno is not None:
            return seen
        seen = seen.__cause__ or seen.__context__
    return None


def _describe(error: OSError) -> str:
    import socket

    code = error.errno
    strerror = without_errno(error.strerror or str(error))
    if isinstance(error, socket.gaierror):
        return f"{strerror} (check the host name)"
    if error.filename is None:
        if code in _OTHER_MESSAGES:
            return _OTHER_MESSAGES[code]
        return strerror
    file = os.fsdecode(error.filename)
    if code == errno.ENOENT:
        parent = os.path.dirname(file)
        if parent and not os.path.isdir(parent):
            return f"{file}: the directory {parent} does not exist: create it first"
        return f"{file}: no such file or directory"
    if code == errno.EEXIST and not os.path.isdir(file):
        return f"{file} exists already and is not a directory: remove it or choose another name"
    if code in _FILE_MESSAGES:
        return _FILE_MESSAGES[code].format(file=file)
    return f"{file}: {strerror}"
