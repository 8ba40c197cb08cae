"""Decoding many captures (a fleet's, a test campaign's) on a Dask cluster.

Each capture is one task, which runs ``decode_capture`` on a worker exactly
as a decode of that capture alone would, so the rows are the same. The
parameter map travels as the text of its file (the native descriptors do
not pickle) and is parsed on the worker. The result is one dataset per set,
partitioned by capture, plus a merged summary:

    DIR/engine/capture=trip1/part-0.parquet
    DIR/engine/capture=trip2/part-0.parquet
    DIR/events/capture=trip1/part-0.parquet
    DIR/summary.json

Partition names are made of characters that every reader keeps and never
read as a number, a date or a boolean, so that pyarrow, polars and DuckDB
give back the name that summary.json gives beside the capture's file.

A task decodes into the run's own staging directory (DIR/.staging-<random>/);
when every task is done, the files move into place and the summary comes
last, so that a run appears complete or not at all. A directory that holds
an earlier run's output is refused unless overwrite. A capture that fails
(unreadable, not a capture, or its worker dies) is reported with its error,
a line that names it, and the others go on.

Workers read the captures and write DIR under the same paths as the client
sees them: on a cluster of several machines, both live on a shared file
system.
"""

from __future__ import annotations

import glob
import os
import re
import shutil
import traceback
from collections.abc import Callable, Collection, Sequence
from dataclasses import asdict, dataclass
from pathlib import Path
from typing import Any

from .capture import CaptureError
from .decoder import Names
from .mapfile import MapError, loads_map
from .outputs import SUFFIXES, Format, OutputConflict
from .pipeline import DecodeOptions, decode_capture
from .rundir import RunDirectory
from .summary import Counters, LossReport, Summary

PARTITION = "capture"
#: What a partition name may hold: other characters are escaped by some
#: readers and not by others ("%20", "="), or not allowed in file names.
_UNSAFE = re.compile(r"[^A-Za-z0-9._-]")
#: Words that some reader takes for a value rather than a name (polars reads
#: "true" as a boolean and "NaN" as a float, DuckDB "infinity" as a date).
_VALUE_WORDS = {"true", "false", "nan", "inf", "infinity", "null", "none"}
#: Before a name that would not read back as text: it starts with a letter.
_PREFIX = "c_"
#: Room for "capture=" and a number in a 255-byte file name.
_LONGEST = 200


def expand_captures(patterns: Sequence[str]) -> list[Path]:
    """Paths and glob patterns (``**`` included) as a sorted list of files
    without repeats; a pattern that matches nothing is an error."""
    found: dict[Path, None] = {}
    for pattern in patterns:
        if glob.has_magic(pattern):
            matches = sorted(glob.glob(pattern, recursive=True))
            if not matches:
                raise FileNotFoundError(f"{pattern}: no capture matches")
            found.update((Path(match).resolve(), None) for match in matches if Path(match).is_file())
        else:
            found[Path(pattern).resolve()] = None
    return list(found)


def capture_names(paths: Sequence[Path], taken: Collection[str] = ()) -> list[str]:
    """A partition name per capture: its path below the captures' common
    directory, without the suffix, with "." between directories
    (device7/trip.pcapng is device7.trip). Other characters than letters,
    digits, ".", "_" and "-" become "_"; a name that does not start with a
    letter or is a word such as "true" or "nan" gets "c_" before it
    (2024-05-01.pcapng is c_2024-05-01); a name that equals another, or one
    in taken, in any case, gets a number ("-2")."""
    paths = [Path(path) for path in paths]
    common = Path(os.path.commonpath([path.parent for path in paths])) if paths else Path()
    used = {name.casefold() for name in taken}
    names: list[str] = []
    for path in paths:
        name = _UNSAFE.sub("_", ".".join(path.relative_to(common).with_suffix("").parts))
        if not name[:1].isalpha() or name.casefold() in _VALUE_WORDS:
            name = _PREFIX + name
        name = name[:_LONGEST]
        candidate, number = name, 2
        while candidate.casefold() in used:
            candidate = f"{name}-{number}"
            number += 1
        used.add(candidate.casefold())
        names.append(candidate)
    return names


def decode_task(
    capture: str, name: str, map_text: str, map_source: str, staging: str, options: DecodeOptions
) -> dict[str, Any]:
    """One capture, on a worker, into its directory in the run's staging
    directory: its summary and its files (by set), or its error."""
    directory = Path(staging) / name
    try:
        # A task that Dask runs again (its worker died) starts afresh.
        shutil.rmtree(directory, ignore_errors=True)
        result = decode_capture(capture, loads_map(map_text, map_source), directory, **asdict(options))
        suffix = SUFFIXES[options.output_format]
        files = {path.name[: -len(suffix)]: str(path) for path in result.files if path.name.endswith(suffix)}
        return {"summary": result.summary.to_json(), "complete": result.complete, "files": files}
    except Exception as error:  # a failed capture is reported, not raised: the others go on
        return {"error": failure(capture, error), "traceback": traceback.format_exc()}


def failure(capture: str, error: BaseException) -> str:
    """What went wrong with a capture, in one line that names it once."""
    if isinstance(error, (CaptureError, MapError)):
        return str(error)  # names the file already
    if isinstance(error, OSError) and error.strerror:
        return f"{capture}: {error.strerror}"
    return f"{capture}: {type(error).__name__}: {error}"


@dataclass
class FleetResult:
    """The merged summary (written to DIR/summary.json) and, per capture,
    whether it failed or was decoded only in part."""

    summary: dict[str, Any]

    @property
    def failed(self) -> list[dict[str, Any]]:
        return [entry for entry in self.summary["captures"] if entry["status"] == "failed"]

    @property
    def complete(self) -> bool:
        return all(entry["status"] == "complete" for entry in self.summary["captures"])


def decode_fleet(
    captures: Sequence[str | os.PathLike[str]],
    map_path: str | os.PathLike[str],
    output: str | os.PathLike[str],
    *,
    address: str | None = None,
    workers: int | None = None,
    output_format: Format = "parquet",
    port: int | None = None,
    keep_going: bool = False,
    names: Names = "parameter",
    physical: bool = False,
    merge_sources: bool = False,
    overwrite: bool = False,
    progress: Callable[[int, int], None] | None = None,
) -> FleetResult:
    """Decodes every capture as one Dask task: on the cluster whose scheduler
    is at address (tcp://host:8786), or on a local cluster of ``workers``
    processes (default: one per CPU), never more than there are captures.
    Standard input ("-") is refused: the workers read files. progress is
    called with (bytes of the captures done, bytes of all captures) as
    tasks finish. With overwrite, the output of an earlier run in the
    directory is replaced.

    Should another fleet run end into the same directory while this one
    runs, the summary keeps its captures beside this run's (this run's
    decode of a capture that both decoded replaces the other's)."""
    from dask.distributed import Client, LocalCluster, as_completed

    if any(os.fspath(capture) == "-" for capture in captures):
        raise ValueError("standard input ('-') cannot be decoded on a cluster: its workers read files")
    paths = [Path(capture).resolve() for capture in captures]
    map_path = Path(map_path)
    map_text = map_path.read_text(encoding="utf-8")
    # A bad map fails here, once, not in every task.
    loads_map(
        map_text, str(map_path), {PARTITION: "the partition column of the datasets"} if names == "parameter" else None
    )
    run = RunDirectory(Path(output).resolve(), overwrite)
    sizes = [path.stat().st_size if path.exists() else 0 for path in paths]
    outcomes: list[dict[str, Any]] = [{} for _ in paths]

    if address is None:
        # The scheduler's web server on a free port, so that two clusters on one machine do not clash.
        # A worker beyond one per capture would only idle, a process with memory of its own.
        count = min(workers or os.cpu_count() or 1, max(1, len(paths)))
        cluster = LocalCluster(n_workers=count, threads_per_worker=1, processes=True, dashboard_address=":0")
        client = Client(cluster)
    else:
        cluster, client = None, Client(address)
    try:
        # Staging names, not yet the partitions' names: those are chosen at the end, beside any other run's.
        futures = client.map(
            decode_task,
            [str(path) for path in paths],
            [str(at) for at in range(len(paths))],
            map_text=map_text,
            map_source=str(map_path),
            staging=str(run.staging),
            options=DecodeOptions(output_format, port, keep_going, names, physical, merge_sources),
            pure=False,
        )
        number = {future.key: at for at, future in enumerate(futures)}
        done = 0
        for future in as_completed(futures):
            at = number[future.key]
            try:
                outcomes[at] = future.result()
            except Exception as error:  # the worker died or the task could not run
                outcomes[at] = {"error": failure(str(paths[at]), error)}
            done += sizes[at]
            if progress is not None:
                progress(done, sum(sizes))
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    with run.locked():
        return _commit(run, paths, outcomes, SUFFIXES[output_format])


def _commit(run: RunDirectory, paths: list[Path], outcomes: list[dict[str, Any]], suffix: str) -> FleetResult:
    """Names the partitions, moves every capture's files into place and
    writes the merged summary."""
    kept: list[dict[str, Any]] = []
    superseded: list[str] = []
    other = run.changed()
    if other is not None:
        if not isinstance(other.get("captures"), list):
            raise OutputConflict(
                f"{run.directory}: another run that is not a fleet's wrote its output here "
                "while this one ran; give each run a directory of its own"
            )
        ours = {str(path) for path in paths}
        for previous in other["captures"]:
            if previous.get("file") in ours:
                superseded += previous.get("files", [])
            else:
                kept.append(previous)
    names = capture_names(paths, [entry["name"] for entry in kept])
    entries: list[dict[str, Any]] = []
    files: list[tuple[Path, str]] = []
    for name, path, outcome in zip(names, paths, outcomes):
        entry: dict[str, Any] = {"name": name, "file": str(path)}
        if "error" in outcome:
            entry.update(status="failed", **outcome)
        else:
            moves = [
                (Path(staged), f"{key}/{PARTITION}={name}/part-0{suffix}") for key, staged in outcome["files"].items()
            ]
            entry.update(
                status="complete" if outcome["complete"] else "partial",
                summary=outcome["summary"],
                files=[final for _, final in moves],
            )
            files += moves
        entries.append(entry)
    summary = merge_summaries(kept + entries)
    run.commit(files, summary, superseded, [name for entry in kept for name in entry.get("files", [])])
    return FleetResult(summary)


def merge_summaries(entries: list[dict[str, Any]]) -> dict[str, Any]:
    """The captures' summaries added up: counters, losses, rows and values
    outside the map's limits per set, events, collisions and warnings (named
    by capture)."""
    counters, losses, events = Counters(), LossReport(), 0
    sets: dict[str, dict[str, Any]] = {}
    collisions: list[dict[str, Any]] = []
    warnings: list[str] = []
    for entry in entries:
        if "summary" not in entry:
            continue
        summary = Summary.from_json(entry["summary"])
        counters += summary.counters
        losses += summary.losses
        for set_entry in summary.sets:
            merged = sets.setdefault(
                set_entry.name,
                {
                    "name": set_entry.name,
                    "identifier": f"0x{set_entry.identifier:04X}",
                    "rows": 0,
                    "captures": 0,
                    "losses": LossReport(),
                    "out_of_range": {},
                },
            )
            merged["rows"] += set_entry.rows
            merged["captures"] += 1
            merged["losses"] += set_entry.losses
            for name, count in set_entry.out_of_range.items():
                merged["out_of_range"][name] = merged["out_of_range"].get(name, 0) + count
        events += summary.events
        collisions += [{"capture": entry["name"], **collision} for collision in entry["summary"]["collisions"]]
        warnings += [f"{entry['name']}: {message}" for message in summary.warnings]
    return {
        "captures": entries,
        "failed": sum(entry["status"] == "failed" for entry in entries),
        "partial": sum(entry["status"] == "partial" for entry in entries),
        "counters": asdict(counters),
        "losses": asdict(losses),
        "sets": [{**merged, "losses": asdict(merged["losses"])} for _, merged in sorted(sets.items())],
        "events": events,
        "collisions": collisions,
        "warnings": warnings,
    }
