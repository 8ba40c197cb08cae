"""Compares the Parquet files that kvar-stream decode wrote from one capture
under different pyarrow releases (scripts/test.sh).

Usage: compare_parquet.py DIRECTORY DIRECTORY...

Every directory must hold the same Parquet files. Written by the same
pyarrow release, a file must be byte-identical to the first directory's
apart from the writer's created-by field in the footer ("parquet-cpp-arrow
version X.Y.Z"). Written by another release, the writer frames the same data
in its own way (pyarrow 14 repeats each column chunk's metadata after its
pages, 26 marks its statistics exact), so there the data must be the same
bytes: every page's compressed payload, the Parquet schema, the row groups
with their columns' encodings and compression, and the table read back with
its Arrow schema (names, types, units and scales in the field metadata) and
values. Exits 1
naming each file that is missing or differs, and where.
"""

import re
import struct
import sys
from pathlib import Path

import pyarrow.parquet as pq

MAGIC = b"PAR1"
# The field as the writer fills it in, with the one-byte length of its string
# (Thrift's compact protocol) in front.
CREATED_BY = re.compile(rb"parquet-cpp-arrow version [0-9A-Za-z.+-]+")


def without_created_by(data: bytes) -> tuple[bytes, str]:
    """The file with the created-by string and its length taken out of the
    footer, and that string."""
    if len(data) < 12 or data[:4] != MAGIC or data[-4:] != MAGIC:
        raise ValueError("not a Parquet file")
    (footer_length,) = struct.unpack("<I", data[-8:-4])
    start = len(data) - 8 - footer_length
    found = list(CREATED_BY.finditer(data, start))
    if len(found) != 1 or data[found[0].start() - 1] != len(found[0].group()):
        raise ValueError("no single created-by field where the footer's layout puts it")
    match = found[0]
    return data[: match.start() - 1] + data[match.end() : -8], match.group().decode()


class _Thrift:
    """Just enough of Thrift's compact protocol to read a page header: the
    sizes of a page, and where its payload starts."""

    def __init__(self, data: bytes, position: int) -> None:
        self.data, self.position = data, position

    def byte(self) -> int:
        value = self.data[self.position]
        self.position += 1
        return value

    def varint(self) -> int:
        shift = value = 0
        while True:
            byte = self.byte()
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return value

    def struct(self) -> dict[int, int]:
        """The integer fields of a struct by id; the others are skipped."""
        fields, last = {}, 0
        while (header := self.byte()) != 0:
            kind, delta = header & 0x0F, header >> 4
            last = last + delta if delta else self.zigzag()
            value = self.value(kind)
            if value is not None:
                fields[last] = value
        return fields

    def zigzag(self) -> int:
        value = self.varint()
        return (value >> 1) ^ -(value & 1)

    def value(self, kind: int) -> int | None:
        if kind in (1, 2):  # a field's boolean lives in the type nibble
            return None
        if kind == 3:
            self.position += 1
        elif kind in (4, 5, 6):
            return self.zigzag()
        elif kind == 7:
            self.position += 8
        elif kind == 8:
            length = self.varint()
            self.position += length
        elif kind in (9, 10):
            header = self.byte()
            count = header >> 4 if header >> 4 != 15 else self.varint()
            for _ in range(count):
                self.value(header & 0x0F)
        elif kind == 12:
            self.struct()
        else:
            raise ValueError(f"Thrift type {kind} in a page header")
        return None


def page_payloads(path: Path, data: bytes) -> list[bytes]:
    """Every page's compressed payload, column chunk by column chunk."""
    metadata = pq.ParquetFile(path).metadata
    payloads = []
    for group in range(metadata.num_row_groups):
        for column in range(metadata.num_columns):
            chunk = metadata.row_group(group).column(column)
            position = chunk.dictionary_page_offset or chunk.data_page_offset
            end = position + chunk.total_compressed_size
            while position < end:
                reader = _Thrift(data, position)
                header = reader.struct()
                # Field 3: compressed_page_size.
                payloads.append(data[reader.position : reader.position + header[3]])
                position = reader.position + header[3]
    return payloads


def layout(path: Path) -> list[object]:
    """The Parquet schema and the row groups' shape. (The Arrow schema is
    compared as read back: pyarrow 14 serializes it in other bytes.)"""
    metadata = pq.ParquetFile(path).metadata
    groups = [
        [
            (chunk.path_in_schema, chunk.num_values, chunk.encodings, chunk.compression)
            for chunk in (metadata.row_group(g).column(c) for c in range(metadata.num_columns))
        ]
        for g in range(metadata.num_row_groups)
    ]
    # The schema's text without its first line, which names the Python object.
    return [str(metadata.schema).split("\n", 1)[1], groups]


def same_data(reference: Path, other: Path) -> str | None:
    """Where two files of different writers differ in their data; None when
    they do not."""
    if page_payloads(reference, reference.read_bytes()) != page_payloads(other, other.read_bytes()):
        return "the pages' compressed data differ"
    if layout(reference) != layout(other):
        return "the Parquet schema or the row groups differ"
    first, second = pq.read_table(reference), pq.read_table(other)
    if not first.equals(second, check_metadata=True):
        return "the values or the schema read back differ"
    return None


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
        rest, writer = without_created_by((reference / name).read_bytes())
        verdicts = []
        for directory in directories[1:]:
            if not (directory / name).is_file():
                continue
            other_rest, other_writer = without_created_by((directory / name).read_bytes())
            if other_writer == writer:
                difference = None if other_rest == rest else "the bytes differ (the same writer)"
            else:
                difference = same_data(reference / name, directory / name)
            if difference:
                print(f"FAILED: {directory / name}: {difference} from {reference / name}", file=sys.stderr)
                failed = True
            verdict = "differs" if difference else "identical" if other_writer == writer else "same data"
            verdicts.append(f"{other_writer.rsplit(' ', 1)[1]}: {verdict}")
        print(f"{name} ({writer.rsplit(' ', 1)[1]}): {', '.join(verdicts)}")
    if not failed:
        print(
            f"{len(names[reference])} files in {len(directories)} directories: byte-identical apart from created-by "
            "where the pyarrow release is the same, the same pages, schema and values across releases"
        )
    return 1 if failed else 0


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sys.exit(main([Path(argument) for argument in sys.argv[1:]]))
