"""Who owns what in an output directory, told by locks that a process holds
for as long as it lives and that its death, a kill included, releases.

- A live run (``listen``, ``serial``) holds ``DIR/.run-<run>.lock``, where
  ``<run>`` is the part of its file names that is its own; the lock file
  says which process it is and where it records. Files of a run whose lock
  is held are that process's, and nothing else touches them; files of a
  run whose lock is free (or gone) are a dead process's, for ``recover``.
- Every run holds a lock on the directory itself while it looks at it and
  changes it (a decode's check and commit, a live run's start,
  ``recover``), so that those steps of two processes never interleave. It
  is held for moments only.
"""

from __future__ import annotations

import fcntl
import json
import os
import re
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any

from .atomic import create, remove

_RUN_LOCK = re.compile(r"\.run-(?P<run>[0-9a-f]+)\.lock\Z")


def run_lock_name(run: str) -> str:
    return f".run-{run}.lock"


@contextmanager
def directory_lock(directory: int) -> Iterator[None]:
    """Holds the directory's lock (waiting for another process to let go)."""
    # A description of its own: a lock belongs to one, and goes with its last descriptor.
    descriptor = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC, dir_fd=directory)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        yield
    finally:
        os.close(descriptor)


@dataclass
class Run:
    """A live run that wrote into the directory: its own part of the file
    names, whether its process still lives, and what its lock file says
    (``pid``, ``command``, ``record``: the recording's final path and
    ``record_part``: where it is written until then)."""

    run: str
    alive: bool
    info: dict[str, Any]

    def describe(self) -> str:
        """ "listen (process 1234)", as far as the lock file tells."""
        command = self.info.get("command") or "a live run"
        pid = self.info.get("pid")
        return f"{command} (process {pid})" if pid is not None else str(command)


def runs(directory: int) -> list[Run]:
    """The live runs whose lock files the directory holds."""
    found = []
    for name in sorted(os.listdir(directory)):
        match = _RUN_LOCK.match(name)
        if match is None:
            continue
        try:
            descriptor = os.open(name, os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=directory)
        except OSError:
            continue  # gone meanwhile, or a link
        try:
            try:
                fcntl.flock(descriptor, fcntl.LOCK_SH | fcntl.LOCK_NB)
                alive = False
            except BlockingIOError:
                alive = True
            with os.fdopen(os.dup(descriptor), "rb") as file:
                try:
                    info = json.loads(file.read() or b"{}")
                except ValueError:
                    info = {}
        finally:
            os.close(descriptor)
        found.append(Run(match["run"], alive, info if isinstance(info, dict) else {}))
    return found


class RunLock:
    """A live run's claim on its files: its lock file, held until release
    (or the process's end). Made under the directory's lock, so that no
    other process sees the file before it is locked."""

    def __init__(self, directory: int, run: str, info: dict[str, Any]) -> None:
        self.directory = os.dup(directory)
        self.name = run_lock_name(run)
        self.file = create(self.directory, self.name)
        fcntl.flock(self.file.fileno(), fcntl.LOCK_EX)
        self.file.write(json.dumps(info).encode())
        self.file.flush()

    def release(self, clean: bool = True) -> None:
        """Lets go of the lock; clean: removes the lock file first, as a run
        that completed its files leaves nothing for recover (otherwise the
        file stays, telling recover where the run recorded)."""
        if self.file.closed:
            return
        if clean:
            remove(self.directory, self.name)
        self.file.close()
        os.close(self.directory)
