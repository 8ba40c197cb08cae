"""Files that appear whole or not at all, inside a directory that others may
write into too.

A file is written under a hidden temporary name beside its final one
(``.<name>.<...>.part``, which pyarrow, polars and DuckDB skip), then
renamed, which replaces the final name in one step. Everything is opened,
created, renamed and removed relative to an open directory and without
following links: a link planted in an output directory (to a file or a
folder elsewhere) is never written through, and removing never reaches
outside. The directory the user names is taken as given, links and all.
"""

from __future__ import annotations

import errno
import json
import os
import secrets
import stat
from collections.abc import Iterator
from contextlib import contextmanager, suppress
from pathlib import Path
from typing import Any, BinaryIO

_DIRECTORY = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC
_CREATE = os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC


@contextmanager
def opened_directory(path: str | os.PathLike[str], create: bool = False) -> Iterator[int]:
    """A descriptor of the directory at path (made first with create)."""
    if create:
        os.makedirs(path, exist_ok=True)
    descriptor = os.open(path, _DIRECTORY)
    try:
        yield descriptor
    finally:
        os.close(descriptor)


def open_subdirectory(directory: int, name: str, create: bool = False) -> int:
    """A descriptor of the directory name inside directory, which must not be
    a link (OSError ELOOP otherwise); made first with create."""
    if create:
        with suppress(FileExistsError):
            os.mkdir(name, dir_fd=directory)
    try:
        return os.open(name, _DIRECTORY | os.O_NOFOLLOW, dir_fd=directory)
    except NotADirectoryError:
        if stat.S_ISLNK(os.stat(name, dir_fd=directory, follow_symlinks=False).st_mode):
            raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), name) from None
        raise


@contextmanager
def subdirectory(directory: int, name: str, create: bool = False) -> Iterator[int]:
    descriptor = open_subdirectory(directory, name, create)
    try:
        yield descriptor
    finally:
        os.close(descriptor)


def temporary_name(name: str) -> str:
    """A hidden name for writing name, of this writer alone."""
    return f".{name}.{secrets.token_hex(4)}.part"


def create(directory: int, name: str) -> BinaryIO:
    """A new file name in directory, open for writing; fails if anything,
    a link included, has that name."""
    return os.fdopen(os.open(name, _CREATE, 0o666, dir_fd=directory), "wb")


def is_file(directory: int, name: str) -> bool:
    """Whether name in directory is a regular file (not a link to one)."""
    try:
        status = os.stat(name, dir_fd=directory, follow_symlinks=False)
    except FileNotFoundError:
        return False
    return stat.S_ISREG(status.st_mode)


def remove(directory: int, name: str) -> bool:
    """Removes name (a link itself, never what it leads to); False if there
    was nothing to remove."""
    try:
        os.unlink(name, dir_fd=directory)
    except FileNotFoundError:
        return False
    return True


def rename(directory: int, source: str, target: str) -> None:
    """Renames within directory; a link at target is replaced, not followed."""
    os.replace(source, target, src_dir_fd=directory, dst_dir_fd=directory)


def rename_new(directory: int, source: str, targets: list[str]) -> str:
    """Renames source to the first of targets that nothing has as its name
    (never replacing a file); returns that name."""
    for target in targets:
        try:
            os.link(source, target, src_dir_fd=directory, dst_dir_fd=directory, follow_symlinks=False)
        except FileExistsError:
            continue
        remove(directory, source)
        return target
    raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), targets[-1])


@contextmanager
def replacing(directory: int, name: str, temporary: str | None = None, durable: bool = False) -> Iterator[BinaryIO]:
    """A new file, written under temporary (a name of this writer's own; by
    default a fresh one), that takes name once the block ends without an
    error, and is removed otherwise. durable: both are on disk before the
    name is given, so that a power cut leaves the old file or the new one,
    whole."""
    if temporary is None:
        temporary = temporary_name(name)
    else:
        remove(directory, temporary)  # left by an attempt of this writer that failed
    file = create(directory, temporary)
    try:
        yield file
        file.flush()
        if durable:
            os.fsync(file.fileno())
        file.close()
        rename(directory, temporary, name)
        if durable:
            os.fsync(directory)
    except BaseException:
        file.close()
        remove(directory, temporary)
        raise


@contextmanager
def named(path: str | os.PathLike[str]) -> Iterator[None]:
    """Names path in an OSError raised by the work on it: pyarrow's name
    no file ("Error writing bytes to file" and the error), those of work
    relative to a directory only a name in it, or a temporary one."""
    try:
        yield
    except OSError as error:
        number = error.errno or errno.EIO
        raise OSError(number, os.strerror(number), os.fspath(path)) from error


def write_json(path: Path, document: dict[str, Any]) -> None:
    """Replaces path with the document in one step, so that readers never see half of it."""
    with opened_directory(path.parent) as directory, named(path), replacing(directory, path.name) as file:
        file.write((json.dumps(document, indent=2) + "\n").encode())
