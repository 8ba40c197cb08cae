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

A task decodes into DIR/.staging/<capture>/ and moves its files into place
only when it is done, so a failed capture leaves nothing behind. A capture
that fails (unreadable, or its worker dies) is reported with its error and
the others go on.

Workers read the captures and write DIR under the same paths as the client
sees them: on a cluster of several machines, both live on a shared file
system.
"""

from __future__ import annotations

import glob
import json
import os
import shutil
import traceback
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from .decoder import COUNTERS, Names
from .mapfile import loads_map
from .outputs import SUFFIXES, SUMMARY, Format
from .pipeline import decode_capture
from .timebase import LossReport

STAGING = ".staging"
PARTITION = "capture"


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


def capture_names(paths: Sequence[Path]) -> list[str]:
    """A partition name per capture: its path below the captures' common
    directory, without the suffix, with "." between directories
    (device7/trip.pcapng is device7.trip), numbered where two would clash."""
    paths = [Path(path) for path in paths]
    common = Path(os.path.commonpath([path.parent for path in paths])) if paths else Path()
    names: list[str] = []
    for path in paths:
        name = ".".join(path.relative_to(common).with_suffix("").parts)
        candidate, number = name, 2
        while candidate in names:
            candidate = f"{name}-{number}"
            number += 1
        names.append(candidate)
    return names


def decode_task(capture: str, name: str, map_text: str, map_source: str, output: str, output_format: Format,
                port: int | None, keep_going: bool, names: Names, physical: bool) -> dict[str, Any]:
    """One capture, on a worker: its summary, or its error."""
    staging = Path(output) / STAGING / name
    try:
        shutil.rmtree(staging, ignore_errors=True)
        result = decode_capture(capture, loads_map(map_text, map_source), staging, output_format=output_format,
                                port=port, keep_going=keep_going, names=names, physical=physical)
        for stale in Path(output).glob(f"*/{PARTITION}={glob.escape(name)}"):
            shutil.rmtree(stale)
        suffix = SUFFIXES[output_format]
        for path in staging.glob("*" + suffix):
            partition = Path(output) / path.name[:-len(suffix)] / f"{PARTITION}={name}"
            partition.mkdir(parents=True, exist_ok=True)
            os.replace(path, partition / f"part-0{suffix}")
        return {"summary": result.summary, "complete": result.complete}
    except Exception as error:  # a failed capture is reported, not raised: the others go on
        return {"error": f"{type(error).__name__}: {error}", "traceback": traceback.format_exc()}
    finally:
        shutil.rmtree(staging, ignore_errors=True)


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


def decode_fleet(captures: Sequence[str | os.PathLike[str]], map_path: str | os.PathLike[str],
                 output: str | os.PathLike[str], *, address: str | None = None, workers: int | None = None,
                 output_format: Format = "parquet", port: int | None = None, keep_going: bool = False,
                 names: Names = "parameter", physical: bool = False,
                 progress: Callable[[int, int], None] | None = None) -> FleetResult:
    """Decodes every capture as one Dask task: on the cluster whose scheduler
    is at address (tcp://host:8786), or on a local cluster of ``workers``
    processes (default: one per CPU). progress is called with (bytes of the
    captures done, bytes of all captures) as tasks finish."""
    from dask.distributed import Client, LocalCluster, as_completed

    paths = [Path(capture).resolve() for capture in captures]
    map_path = Path(map_path)
    map_text = map_path.read_text(encoding="utf-8")
    loads_map(map_text, str(map_path))  # a bad map fails here, once, not in every task
    directory = Path(output).resolve()
    directory.mkdir(parents=True, exist_ok=True)
    partition_names = capture_names(paths)
    sizes = [path.stat().st_size if path.exists() else 0 for path in paths]
    entries: list[dict[str, Any]] = [{"name": name, "file": str(path)} for name, path in zip(partition_names, paths)]

    if address is None:
        # The scheduler's web server on a free port, so that two clusters on one machine do not clash.
        cluster = LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1, processes=True,
                               dashboard_address=":0")
        client = Client(cluster)
    else:
        cluster, client = None, Client(address)
    try:
        futures = client.map(decode_task, [str(path) for path in paths], partition_names, map_text=map_text,
                             map_source=str(map_path), output=str(directory), output_format=output_format,
                             port=port, keep_going=keep_going, names=names, physical=physical, pure=False)
        number = {future.key: at for at, future in enumerate(futures)}
        done = 0
        for future in as_completed(futures):
            at = number[future.key]
            try:
                outcome = future.result()
            except Exception as error:  # the worker died or the task could not run
                outcome = {"error": f"{type(error).__name__}: {error}"}
            entries[at].update(_entry(outcome))
            done += sizes[at]
            if progress is not None:
                progress(done, sum(sizes))
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    shutil.rmtree(directory / STAGING, ignore_errors=True)
    summary = merge_summaries(entries)
    (directory / SUMMARY).write_text(json.dumps(summary, indent=2) + "\n", encoding="utf-8")
    return FleetResult(summary)


def _entry(outcome: dict[str, Any]) -> dict[str, Any]:
    if "error" in outcome:
        return {"status": "failed", **outcome}
    return {"status": "complete" if outcome["complete"] else "partial", "summary": outcome["summary"]}


def merge_summaries(entries: list[dict[str, Any]]) -> dict[str, Any]:
    """The captures' summaries added up: counters, losses, rows per set,
    events, collisions and warnings (named by capture)."""
    counters = dict.fromkeys(COUNTERS, 0)
    losses = LossReport().as_dict()
    sets: dict[str, dict[str, Any]] = {}
    events = 0
    collisions, warnings = [], []
    for entry in entries:
        summary = entry.get("summary")
        if summary is None:
            continue
        for name in COUNTERS:
            counters[name] += summary["counters"][name]
        for name, value in summary["losses"].items():
            losses[name] += value
        for set_entry in summary["sets"]:
            merged = sets.setdefault(set_entry["name"], {"name": set_entry["name"],
                                                         "identifier": set_entry["identifier"],
                                                         "rows": 0, "captures": 0,
                                                         "losses": LossReport().as_dict()})
            merged["rows"] += set_entry["rows"]
            merged["captures"] += 1
            for name, value in set_entry["losses"].items():
                merged["losses"][name] += value
        events += summary["events"]
        collisions += [{"capture": entry["name"], **collision} for collision in summary["collisions"]]
        warnings += [f"{entry['name']}: {message}" for message in summary["warnings"]]
    return {
        "captures": entries,
        "failed": sum(entry["status"] == "failed" for entry in entries),
        "partial": sum(entry["status"] == "partial" for entry in entries),
        "counters": counters,
        "losses": losses,
        "sets": sorted(sets.values(), key=lambda named_set: named_set["name"]),
        "events": events,
        "collisions": collisions,
        "warnings": warnings,
    }
