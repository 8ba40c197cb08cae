"""Worst-case stack depth of each exported function of the device library,
from the call-graph files that gcc writes with -fcallgraph-info=su.

    python3 scripts/stack_depth.py FILE.ci...

Prints one line per exported function: the bytes of its deepest chain of
library frames, the chain itself, and the C library functions it may call on
top (their frames are not in the files). Exits non-zero when a frame is not of
static size or the call graph has a cycle, since then there is no bound.
"""

from __future__ import annotations

import re
import sys

NODE = re.compile(r'node: \{ title: "([^"]+)" label: "([^"]*)"')
EDGE = re.compile(r'edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
FRAME = re.compile(r"\\n(\d+) bytes \(([a-z,]+)\)")


def read_graph(paths: list[str]) -> tuple[dict[str, int], dict[str, set[str]]]:
    frames: dict[str, int] = {}
    calls: dict[str, set[str]] = {}
    for path in paths:
        with open(path, encoding="utf-8") as graph:
            text = graph.read()
        for title, label in NODE.findall(text):
            frame = FRAME.search(label)
            if frame is None:
                continue  # defined elsewhere: another file's node, or the C library
            if frame.group(2) != "static":
                sys.exit(f"{title}: stack frame of {frame.group(2)} size")
            frames[title] = int(frame.group(1))
        for source, target in EDGE.findall(text):
            calls.setdefault(source, set()).add(target)
    return frames, calls


def main(paths: list[str]) -> None:
    frames, calls = read_graph(paths)

    def deepest(function: str, visiting: frozenset[str] = frozenset()) -> tuple[int, tuple[str, ...]]:
        if function in visiting:
            sys.exit(f"recursion through {function}: no bound")
        below = [deepest(callee, visiting | {function}) for callee in calls.get(function, ()) if callee in frames]
        depth, chain = max(below, default=(0, ()))
        return frames[function] + depth, (function,) + chain

    def outside(function: str) -> set[str]:
        callees = calls.get(function, set())
        found = {callee for callee in callees if callee not in frames}
        for callee in callees & frames.keys():
            found |= outside(callee)
        return found

    exported = sorted(name for name in frames if ":" not in name)
    for function in exported:
        depth, chain = deepest(function)
        names = " > ".join(name.rsplit(":", 1)[-1] for name in chain)
        extra = ", ".join(sorted(outside(function)))
        print(f"  {function:38} {depth:4} bytes  {names}" + (f"  (+ {extra})" if extra else ""))


if __name__ == "__main__":
    main(sys.argv[1:])
