"""Compares two wheels built from one sdist (scripts/check_reproducible.sh).

Usage: compare_wheels.py FIRST SECOND

The shared objects must be byte-identical: exits 1 naming each one that is
not, or that only one wheel holds. Every other difference between the two
archives (a member's bytes, timestamp or permissions, the members' order) is
listed without failing: those follow from the build tools and their settings
(SOURCE_DATE_EPOCH), not from the compiled code.
"""

import hashlib
import sys
import zipfile
from pathlib import Path


def members(wheel: Path) -> dict[str, tuple[bytes, tuple[int, ...], int]]:
    """Each member's bytes, timestamp and external attributes (permissions)."""
    with zipfile.ZipFile(wheel) as archive:
        return {info.filename: (archive.read(info), info.date_time, info.external_attr) for info in archive.infolist()}


def main(first: Path, second: Path) -> int:
    a, b = members(first), members(second)
    shared_objects = sorted(name for name in a.keys() | b.keys() if name.endswith(".so"))
    failed = False
    for name in shared_objects:
        if name not in a or name not in b:
            print(f"FAILED: {name} is only in {first.name if name in a else second.name}", file=sys.stderr)
            failed = True
        elif a[name][0] != b[name][0]:
            print(f"FAILED: {name} differs between the two builds", file=sys.stderr)
            failed = True
        else:
            print(f"{name}: identical, sha256 {hashlib.sha256(a[name][0]).hexdigest()}")
    if first.read_bytes() == second.read_bytes():
        print("the wheels are byte-identical")
        return 1 if failed else 0

    others = []
    for name in sorted(a.keys() & b.keys()):
        (data_a, time_a, mode_a), (data_b, time_b, mode_b) = a[name], b[name]
        if data_a != data_b and name not in shared_objects:
            others.append(f"{name}: contents")
        if time_a != time_b:
            others.append(f"{name}: timestamp {time_a} / {time_b}")
        if mode_a != mode_b:
            others.append(f"{name}: permissions {mode_a >> 16:o} / {mode_b >> 16:o}")
    others += [f"{name}: only in one wheel" for name in sorted(a.keys() ^ b.keys()) if name not in shared_objects]
    if list(a) != list(b) and a.keys() == b.keys():
        others.append("the members are in another order")
    print(
        "the wheels differ otherwise (not a failure):"
        if others
        else "the wheels hold the same members with the same bytes; the archives differ in their zip encoding"
    )
    for line in others:
        print(f"  {line}")
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(Path(sys.argv[1]), Path(sys.argv[2])))
