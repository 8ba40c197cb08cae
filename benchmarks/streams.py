"""Synthetic device streams for the benchmarks: a few parameter sets of mixed
value types, their data packets interleaved at random, and the module's
parameter map for them."""

import contextlib
import ctypes
import os
import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np

sys.path[:0] = [str(Path(__file__).resolve().parents[1] / "tests")]

from packets import identifier_packet, set_hash  # noqa: E402

# Registry key -> numpy type of the value on the wire, in the order values are dealt out.
VALUE_TYPES = {
    "u16": "<u2",
    "f32": "<f4",
    "i32": "<i4",
    "u8": "u1",
    "f64": "<f8",
    "i16": "<i2",
    "u32": "<u4",
    "i64": "<i8",
    "u64": "<u8",
    "i8": "i1",
}
STRUCT_CODES = {
    "u8": "B",
    "i8": "b",
    "u16": "H",
    "i16": "h",
    "u32": "I",
    "i32": "i",
    "u64": "Q",
    "i64": "q",
    "f32": "f",
    "f64": "d",
}
HEADER = [("type", "u1"), ("identifier", "<u2"), ("reserved", "u1"), ("timestamp", "<u4"), ("sequence", "<u2")]


@dataclass
class Layout:
    """One parameter set: its identifier and (parameter index, registry key) per value."""

    identifier: int
    values: list

    @property
    def dtype(self):
        """The whole data packet as a numpy record."""
        return np.dtype(HEADER + [(str(index), VALUE_TYPES[key]) for index, key in self.values])

    @property
    def announcement(self):
        return identifier_packet([(index, np.dtype(VALUE_TYPES[key]).itemsize) for index, key in self.values])


def layouts(sets, values_per_set=None):
    """sets parameter sets; each has values_per_set values, or 4 to 7 when None."""
    keys = list(VALUE_TYPES)
    result = []
    for s in range(sets):
        count = values_per_set or 4 + s % 4
        values = [(1000 * s + v, keys[(s + v) % len(keys)]) for v in range(count)]
        result.append(Layout(set_hash(index for index, _ in values), values))
    return result


def data_packets(sets, count, seed=1):
    """count data packets, each of a set drawn at random, with random values."""
    rng = np.random.default_rng(seed)
    choice = rng.integers(0, len(sets), count)
    packets = [None] * count
    for s, layout in enumerate(sets):
        where = np.flatnonzero(choice == s)
        records = np.zeros(len(where), layout.dtype)
        records["type"] = 2
        records["identifier"] = layout.identifier
        records["timestamp"] = where
        records["sequence"] = where & 0xFFFF
        for index, key in layout.values:
            kind = np.dtype(VALUE_TYPES[key])
            if kind.kind == "f":
                records[str(index)] = rng.standard_normal(len(where))
            else:
                info = np.iinfo(kind)
                records[str(index)] = rng.integers(info.min, info.max, len(where), dtype=kind, endpoint=True)
        raw = records.tobytes()
        size = layout.dtype.itemsize
        for n, position in enumerate(where.tolist()):
            packets[position] = raw[n * size : (n + 1) * size]
    return packets


def parameter_map(kvar, sets):
    result = kvar.ParameterMapDescriptor()
    for layout in sets:
        for index, key in layout.values:
            result.add_parameter(
                kvar.ParameterDescriptor(index, f"p{index}", kvar.PrimitiveTypeDescriptor.get_by_name(key))
            )
    return result


@contextlib.contextmanager
def quiet_stdout():
    """Sends the lines the module prints for every new slot to /dev/null."""
    libc = ctypes.CDLL(None)
    libc.fflush(None)
    saved = os.dup(1)
    with open(os.devnull, "wb") as devnull:
        os.dup2(devnull.fileno(), 1)
    try:
        yield
    finally:
        libc.fflush(None)
        os.dup2(saved, 1)
        os.close(saved)


def announced_processor(kvar, sets):
    processor = kvar.StreamProcessor(parameter_map(kvar, sets))
    with quiet_stdout():
        processor.process_packets([layout.announcement for layout in sets])
    return processor
