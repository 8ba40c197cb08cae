"""Compares the Parquet files that kvar-stream decode wrote from one capture
under different pyarrow releases (scripts/test.sh).

Usage: compare_parquet.py DIRECTORY DIRECTORY...

Every directory must hold the same Parquet files, and each file must be
byte-identical to the first directory's apart from the writer's created-by
field in the footer ("parquet-cpp-arrow version X.Y.Z"), which names the
release that wrote it. Exits 1 naming each file that is missing or differs,
and where. Needs nothing but the standard library.
"""

import re
import struct
import sys
from pathlib import Path

MAGIC = b"PAR1"
# The field as the writer fills it in, with the one-byte length of its string
# (Thrift's compact protocol) in front.
CREATED_BY = re.compile(rb"parquet-cpp-arrow version [0-9A-Za-z.+-]+")


def without_created_by(data: bytes) -> tuple[bytes, bytes, str]:
    """The file's pages, its footer with the created-by string and its length
    taken out, and that string."""
    if len(data) < 12 or data[:4] != MAGIC or data[-4:] != MAGIC:
        raise ValueError("not a Parquet file")
    (footer_length,) = struct.unpack("<I", data[-8:-4])
    start = len(data) - 8 - footer_length
    footer = data[start:-8]
    found = list(CREATED_BY.finditer(footer))
    if len(found) != 1:
        raise ValueError(f"{len(found)} created-by fields in the footer")
    match = found[0]
    begin = match.start() - 1
    if footer[begin] != len(match.group()):
        raise ValueError("the created-by field is not where the footer's layout puts it")
    return data[:start], footer[:begin] + footer[match.end() :], match.group().decode()


def first_difference(a: bytes, b: bytes) -> int:
    return next((i for i, (x, y) in enumerate(zip(a, b)) if x != y), min(len(a), len(b)))


def main(directories: list[Path]) -> int:
    names = {
        directory: sorted(p.relative_to(directory) for p in directory.rglob("*.parquet")) for directory in directories
    }
    reference = directories[0]
    if not names[reference]:
        print(f"FAILED: {reference} holds no Parquet file", file=sys.stderr)
        return 1
    failed = False
    for directory in directories[1:]:
        if names[directory] != names[reference]:
            print(f"FAILED: {directory} holds {names[directory]}, {reference} {names[reference]}", file=sys.stderr)
            failed = True
    for name in names[reference]:
        pages, footer, writer = without_created_by((reference / name).read_bytes())
        writers = [writer]
        for directory in directories[1:]:
            if not (directory / name).is_file():
                continue
            other_pages, other_footer, other_writer = without_created_by((directory / name).read_bytes())
            writers.append(other_writer)
            if other_pages != pages:
                print(
                    f"FAILED: {directory / name}: the pages differ from {reference / name}'s "
                    f"from byte {first_difference(pages, other_pages)}",
                    file=sys.stderr,
                )
                failed = True
            elif other_footer != footer:
                print(
                    f"FAILED: {directory / name}: the footer differs from {reference / name}'s "
                    f"from its byte {first_difference(footer, other_footer)} (created-by left out)",
                    file=sys.stderr,
                )
                failed = True
        print(f"{name}: {len(pages) + len(footer)} bytes, written by {', '.join(sorted(set(writers)))}")
    if not failed:
        print(f"{len(names[reference])} files identical in {len(directories)} directories apart from created-by")
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sys.exit(main([Path(argument) for argument in sys.argv[1:]]))
