"""An output directory as one run sees it: the earlier run whose files it
holds, this run's staging directory, and the step that puts this run's files
in place.

A run writes everything under a hidden staging directory of its own inside
the output directory (readers skip hidden names; a rename there is a rename
on the same file system). At the end the files move to their final names and
summary.json comes last, listing them under "files": a directory with a
summary.json holds one complete run, and that list tells what --overwrite
may remove. A killed run leaves only its staging directory behind.
"""

from __future__ import annotations

import json
import os
import shutil
import tempfile
import weakref
from collections.abc import Iterable, Sequence
from pathlib import Path, PurePosixPath
from typing import Any

from .atomic import write_json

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
        self.directory.mkdir(parents=True, exist_ok=True)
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
        self.staging = Path(tempfile.mkdtemp(prefix=STAGING_PREFIX, dir=self.directory))
        # A run that ends without commit (an exception, a dropped object)
        # takes its staging with it; only a killed process leaves it behind.
        self._discard = weakref.finalize(self, shutil.rmtree, self.staging, True)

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
        Returns the final paths of the files moved, then summary.json."""
        names = [name for _, name in files]
        for name in names:
            _check_name(name)
        summary["files"] = names + list(kept)
        stale = (set(self.earlier or ()) | set(superseded)) - set(summary["files"])
        # The earlier summary goes first: from here until the new one is in
        # place the directory claims no complete run.
        (self.directory / SUMMARY).unlink(missing_ok=True)
        for name in sorted(stale):
            if _safe(name):
                self._remove(name)
        written = []
        for source, name in files:
            target = self.directory / name
            target.parent.mkdir(parents=True, exist_ok=True)
            os.replace(source, target)
            written.append(target)
        write_json(self.directory / SUMMARY, summary)
        written.append(self.directory / SUMMARY)
        self.discard()
        return written

    def discard(self) -> None:
        """Removes the staging directory and what it holds."""
        self._discard()

    def _remove(self, name: str) -> None:
        path = self.directory / name
        path.unlink(missing_ok=True)
        # Partition directories that held only this file go with it.
        for parent in path.parents:
            if parent == self.directory:
                break
            try:
                parent.rmdir()
            except OSError:
                break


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
        return ["events"] + [name for name in named if isinstance(name, str)]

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
