"""An output directory as one run sees it: the earlier run whose files it
holds, this run's staging directory, and the step that puts this run's files
in place.

A run writes everything under a hidden staging directory of its own inside
the output directory (readers skip hidden names; a rename there is a rename
on the same file system). At the end the files move to their final names and
summary.json comes last, listing them under "files": a directory with a
summary.json holds one complete run, and that list tells what --overwrite
may remove. A killed run leaves only its staging directory behind.

The check for another run's output and the commit are one step under the
directory's lock, so that of two runs into one directory one commits and
the other is refused. A directory that a live run (listen, serial) is
writing into is refused, whatever overwrite says. Files are moved and
removed relative to the directory without following links: a summary that
names a file through a linked folder never removes anything outside.
"""

from __future__ import annotations

import json
import os
import shutil
import tempfile
import weakref
from collections.abc import Iterable, Iterator, Sequence
from contextlib import ExitStack, contextmanager
from pathlib import Path, PurePosixPath
from typing import Any

from .atomic import open_subdirectory, opened_directory, remove, write_json
from .mapfile import EVENTS
from .ownership import directory_lock, runs

SUMMARY = "summary.json"
STAGING_PREFIX = ".staging-"
#: The file formats' suffixes, for summaries written before they listed their files.
_SUFFIXES = (".parquet", ".feather", ".csv")


class OutputConflict(FileExistsError):
    """An output directory that this run must not write into as asked."""


class RunDirectory:
    """directory, for one run: refuses one that holds an earlier run's output
    unless overwrite, then stages this run's files until commit."""

    def __init__(self, directory: str | os.PathLike[str], overwrite: bool = False) -> None:
        self.directory = Path(directory)
        self._descriptor: int | None = None
        with self.locked():
            self._check(overwrite)
        self.staging = Path(tempfile.mkdtemp(prefix=STAGING_PREFIX, dir=self.directory))
        # A run that ends without commit (an exception, a dropped object)
        # takes its staging with it; only a killed process leaves it behind.
        self._discard = weakref.finalize(self, shutil.rmtree, self.staging, True)

    def _check(self, overwrite: bool) -> None:
        self.seen = _state(self.directory / SUMMARY)
        #: The files of the earlier run, which commit replaces.
        self.earlier = earlier_files(self.directory)
        if self.earlier is not None and not overwrite:
            count = len(self.earlier)
            raise OutputConflict(
                f"{self.directory}: holds the output of an earlier run (its {SUMMARY} lists {count} "
                f"file{'' if count == 1 else 's'}); give --overwrite to replace it, or another "
                "directory"
            )
        if self.earlier is None:
            # Files of no finished run: another program's, or what a run
            # killed while it moved its files left; none is removed.
            self.earlier = []
            visible = sorted(entry.name for entry in self.directory.iterdir() if not entry.name.startswith("."))
            if visible and not overwrite:
                raise OutputConflict(
                    f"{self.directory}: holds files but no run's {SUMMARY} ({', '.join(visible[:3])}"
                    f"{', ...' if len(visible) > 3 else ''}); give --overwrite to write into it "
                    "anyway (files of the same names are replaced), or another directory"
                )

    @contextmanager
    def locked(self) -> Iterator[None]:
        """Holds the directory's lock, for a check and a commit that no
        other run's come between; refuses a directory that a live run
        writes into."""
        if self._descriptor is not None:
            yield
            return
        with ExitStack() as stack:
            descriptor = stack.enter_context(opened_directory(self.directory, create=True))
            stack.enter_context(directory_lock(descriptor))
            refuse_live(self.directory, descriptor)
            self._descriptor = descriptor
            try:
                yield
            finally:
                self._descriptor = None

    def changed(self) -> dict[str, Any] | None:
        """The summary of another run that finished into the directory since
        this one opened it, or None."""
        path = self.directory / SUMMARY
        if _state(path) == self.seen:
            return None
        try:
            summary = json.loads(path.read_text(encoding="utf-8"))
        except FileNotFoundError:
            return None
        except (OSError, ValueError) as error:
            raise OutputConflict(f"{path}: written by another run meanwhile, and cannot be read: {error}") from None
        if not isinstance(summary, dict):
            raise OutputConflict(f"{path}: written by another run meanwhile, and is not a run's summary")
        return summary

    def commit_alone(self, files: Sequence[tuple[Path, str]], summary: dict[str, Any]) -> list[Path]:
        """commit, under the directory's lock, unless another run finished
        into the directory meanwhile (OutputConflict)."""
        with self.locked():
            if self.changed() is not None:
                raise OutputConflict(
                    f"{self.directory}: another run wrote its output here while this one ran; "
                    "give each run a directory of its own"
                )
            return self.commit(files, summary)

    def commit(
        self,
        files: Sequence[tuple[Path, str]],
        summary: dict[str, Any],
        superseded: Iterable[str] = (),
        kept: Sequence[str] = (),
    ) -> list[Path]:
        """Moves each staged file to its name (a relative path with "/"),
        removes the earlier run's files that this run does not replace, and
        those named in superseded, and writes summary last, with "files":
        the names moved and those in kept (files of another run that stay).
        Returns the final paths of the files moved, then summary.json.
        Holds the directory's lock (see locked) while it works."""
        with self.locked():
            assert self._descriptor is not None
            return self._commit(self._descriptor, files, summary, superseded, kept)

    def _commit(
        self,
        directory: int,
        files: Sequence[tuple[Path, str]],
        summary: dict[str, Any],
        superseded: Iterable[str],
        kept: Sequence[str],
    ) -> list[Path]:
        names = [name for _, name in files]
        for name in names:
            _check_name(name)
        summary["files"] = names + list(kept)
        stale = (set(self.earlier or ()) | set(superseded)) - set(summary["files"])
        # The earlier summary goes first: from here until the new one is in
        # place the directory claims no complete run.
        remove(directory, SUMMARY)
        for name in sorted(stale):
            if _safe(name):
                _remove(directory, name)
        written = []
        for source, name in files:
            *folders, base = name.split("/")
            with _folders(directory, folders, create=True) as parents:
                os.replace(source, base, dst_dir_fd=parents[-1])
            written.append(self.directory / name)
        write_json(self.directory / SUMMARY, summary)
        written.append(self.directory / SUMMARY)
        self.discard()
        return written

    def discard(self) -> None:
        """Removes the staging directory and what it holds."""
        self._discard()


def refuse_live(path: Path, directory: int) -> None:
    """Raises OutputConflict when a live run is writing into the directory."""
    living = [run for run in runs(directory) if run.alive]
    if living:
        raise OutputConflict(
            f"{path}: {living[0].describe()} is writing into it; give another directory, or stop that run first"
        )


@contextmanager
def _folders(directory: int, names: Sequence[str], create: bool = False) -> Iterator[list[int]]:
    """Descriptors of directory and the folders names below it, each opened
    without following a link (OSError where one is a link)."""
    opened = [directory]
    try:
        for name in names:
            opened.append(open_subdirectory(opened[-1], name, create))
        yield opened
    finally:
        for descriptor in opened[1:]:
            os.close(descriptor)


def _remove(directory: int, name: str) -> None:
    """Removes a run's file, and the partition folders that held only it,
    never through a link."""
    *folders, base = name.split("/")
    try:
        with _folders(directory, folders) as parents:
            remove(parents[-1], base)
            # Partition folders that held only this file go with it.
            for parent, folder in zip(reversed(parents[:-1]), reversed(folders)):
                os.rmdir(folder, dir_fd=parent)
    except OSError:
        # A folder that holds more, or is missing, or is a link: it stays.
        pass


def earlier_files(directory: Path) -> list[str] | None:
    """The files of the run whose summary.json the directory holds (None:
    no summary). Summaries written before they listed their files name
    their sets, and the files are found from those names."""
    path = directory / SUMMARY
    try:
        summary = json.loads(path.read_text(encoding="utf-8"))
    except FileNotFoundError:
        return None
    except (OSError, ValueError) as error:
        raise OutputConflict(
            f"{path}: cannot be read ({error}): this run cannot tell which files are an earlier "
            "run's; remove them, or choose another directory"
        ) from None
    if not isinstance(summary, dict):
        raise OutputConflict(f"{path}: is not a run's summary")
    files = summary.get("files")
    if files is None:
        files = [name for name in _guessed_files(summary) if _safe(name) and (directory / name).is_file()]
    if not isinstance(files, list) or not all(isinstance(name, str) for name in files):
        raise OutputConflict(f'{path}: its "files" is not a list of file names')
    for name in files:
        try:
            _check_name(name)
        except ValueError as error:
            raise OutputConflict(f"{path}: {error}") from None
    return files


def _guessed_files(summary: dict[str, Any]) -> list[str]:
    """Every name the run may have written: one file per set and events, in
    any format; per capture for a fleet's summary."""

    def keys(run: Any) -> list[str]:
        sets = run.get("sets") if isinstance(run, dict) else None
        named = [entry.get("name") for entry in sets if isinstance(entry, dict)] if isinstance(sets, list) else []
        return [EVENTS] + [name for name in named if isinstance(name, str)]

    captures = summary.get("captures")
    if isinstance(captures, list):
        return [
            f"{key}/capture={entry['name']}/part-0{suffix}"
            for entry in captures
            if isinstance(entry, dict) and isinstance(entry.get("name"), str)
            for key in keys(entry.get("summary"))
            for suffix in _SUFFIXES
        ]
    return [f"{key}{suffix}" for key in keys(summary) for suffix in _SUFFIXES]


def _check_name(name: str) -> None:
    if not _safe(name):
        raise ValueError(f"{name!r} is not the name of a run's file inside its directory")


def _safe(name: str) -> bool:
    """A file name that stays inside the directory: a summary that says
    otherwise must not make --overwrite remove files elsewhere."""
    parts = name.split("/")
    return (
        bool(name)
        and not PurePosixPath(name).is_absolute()
        and "\\" not in name
        and "\0" not in name
        and all(part not in ("", ".", "..") for part in parts)
        and not parts[0].startswith(".")
        and name != SUMMARY
    )


def _state(path: Path) -> tuple[int, int, int] | None:
    try:
        status = path.stat()
    except FileNotFoundError:
        return None
    return status.st_ino, status.st_size, status.st_mtime_ns
