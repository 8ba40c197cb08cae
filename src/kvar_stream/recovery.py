"""Completing what live runs that died (a crash, a kill, a power cut) left in
their directory: the Parquet files of their segments, their recordings, and
the temporary files they were writing.

Only what no living process owns is touched (see ownership): the files of a
run whose lock is held stay as they are. One leftover that cannot be read
never stops the rest: it is set aside under a name that ends with
``.damaged``, and a file that cannot be written (a full disk) keeps its
segments for the next try. Nothing is followed through a link.
"""

from __future__ import annotations

import json
import os
import re
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

from .atomic import is_file, named, opened_directory, remove, rename_new, subdirectory, write_json
from .ownership import Run, directory_lock, run_lock_name, runs
from .recording import whole_blocks
from .rolling import SEGMENT, merge_segments, run_of
from .rundir import SUMMARY

#: Temporary files of summary.json that a killed process left.
_SUMMARY_PART = re.compile(r"\." + re.escape(SUMMARY) + r"\.[0-9a-f]+\.part\Z")


@dataclass
class Recovery:
    """What recover did."""

    #: Parquet files written from segments.
    completed: list[Path] = field(default_factory=list)
    #: Recordings (--record) given their names.
    recordings: list[Path] = field(default_factory=list)
    #: Leftovers that could not be read, renamed to end with .damaged.
    set_aside: list[Path] = field(default_factory=list)
    #: Files that could not be written, naming them (their segments stay).
    failed: list[OSError] = field(default_factory=list)
    #: Live runs still writing into the directory, whose files were left alone.
    running: list[str] = field(default_factory=list)


def recover(directory: str | os.PathLike[str]) -> Recovery:
    """Completes the files that live runs which died left in DIR/<set>/ and
    their recordings, and removes their temporary files; updates the
    "files" of the directory's summary.json."""
    path = Path(directory)
    with opened_directory(path) as top, directory_lock(top):
        return recover_locked(top, path)


def recover_locked(top: int, path: Path) -> Recovery:
    """recover for the directory open as top, whose lock the caller holds."""
    result = Recovery()
    found = runs(top)
    living = {run.run for run in found if run.alive}
    result.running = [run.describe() for run in found if run.alive]
    for entry in sorted(os.scandir(top), key=lambda entry: entry.name):
        if entry.name.startswith(".") or not entry.is_dir(follow_symlinks=False):
            continue
        try:
            with subdirectory(top, entry.name) as folder:
                _recover_folder(folder, path / entry.name, living, result)
        except OSError as error:
            # Gone, or made a link, meanwhile.
            result.failed.append(OSError(error.errno, error.strerror, str(path / entry.name)))
    renamed: dict[str, str] = {}
    for run in found:
        if not run.alive:
            _recover_recording(run, result, renamed)
            if not result.failed:
                remove(top, run_lock_name(run.run))
    if not living:
        for name in os.listdir(top):
            if _SUMMARY_PART.match(name):
                remove(top, name)
        _list_in_summary(path, result, renamed)
    return result


def _recover_folder(folder: int, path: Path, living: set[str], result: Recovery) -> None:
    pending: dict[str, list[tuple[int, str]]] = {}
    for name in os.listdir(folder):
        if run_of(name) in living:
            continue
        found = SEGMENT.match(name)
        if found:
            pending.setdefault(found["name"], []).append((int(found["number"]), name))
        elif name.startswith(".") and name.endswith(".part"):
            remove(folder, name)
    for target, numbered in sorted(pending.items()):
        segments = [segment for _, segment in sorted(numbered)]
        if is_file(folder, target):
            # Written before the process died, which left the segments.
            for segment in segments:
                remove(folder, segment)
            continue
        try:
            set_aside = merge_segments(folder, target, segments, path / target)
        except OSError as error:
            result.failed.append(error)
            continue
        result.set_aside += [path / name for name in set_aside]
        if is_file(folder, target):
            result.completed.append(path / target)


def _recover_recording(run: Run, result: Recovery, renamed: dict[str, str]) -> None:
    """Gives the recording of a run that died its name, cut after its last
    whole block; where that name is taken, <stem>.<run><suffix> (noted in
    renamed)."""
    record, part = run.info.get("record"), run.info.get("record_part")
    if not isinstance(record, str) or not isinstance(part, str):
        return
    final, temporary = Path(record), Path(part)
    try:
        with opened_directory(temporary.parent) as folder, named(temporary):
            try:
                descriptor = os.open(temporary.name, os.O_RDWR | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=folder)
            except FileNotFoundError:
                return
            try:
                length = whole_blocks(descriptor)
                os.ftruncate(descriptor, length)
                os.fsync(descriptor)
            finally:
                os.close(descriptor)
            if not length:
                remove(folder, temporary.name)
                return
            name = rename_new(folder, temporary.name, [final.name, f"{final.stem}.{run.run}{final.suffix}"])
            result.recordings.append(final.with_name(name))
            renamed[record] = str(final.with_name(name))
    except OSError as error:
        result.failed.append(error)


def _list_in_summary(path: Path, result: Recovery, renamed: dict[str, str]) -> None:
    """Adds the files completed to the directory's live summary.json, and
    the name its recording was given, which its run, killed, could not."""
    if not result.completed and not renamed:
        return
    summary = path / SUMMARY
    try:
        document: Any = json.loads(summary.read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return
    if not isinstance(document, dict) or "seconds" not in document or not isinstance(document.get("files"), list):
        return  # no live run's summary
    names = [str(completed.relative_to(path)) for completed in result.completed]
    document["files"] += [name for name in names if name not in document["files"]]
    if isinstance(document.get("record"), str):
        document["record"] = renamed.get(document["record"], document["record"])
    write_json(summary, document)
