"""The decoders that the benchmarks compare. Each takes the layouts of a stream
and its data packets and returns {set identifier: pyarrow table}, except the
floor, which only concatenates the packets."""

import struct
import time

import numpy as np
import pyarrow as pa
from streams import STRUCT_CODES, announced_processor

BATCH = 10_000
CHUNK = 32 * 1024
HEADER_COLUMNS = {"timestamp": "__timestamp", "sequence": "__sequence_number"}


def module(kvar, sets, packets):
    """The module, fed in batches as a receiver would; returns the tables and
    the seconds spent in process_packets and in the flushes."""
    processor = announced_processor(kvar, sets)
    batches = [packets[start : start + BATCH] for start in range(0, len(packets), BATCH)]
    start = time.perf_counter()
    for batch in batches:
        processor.process_packets(batch)
    processed = time.perf_counter()
    tables = {
        layout.identifier: processor.get_parameter_set(layout.identifier).flush_to_arrow_table() for layout in sets
    }
    return tables, processed - start, time.perf_counter() - processed


def module_steady(kvar, sets, packets, rounds=3):
    """The module on a long stream whose tables are released after each flush:
    seconds of the last of rounds passes over the packets, process and flush."""
    processor = announced_processor(kvar, sets)
    batches = [packets[start : start + BATCH] for start in range(0, len(packets), BATCH)]
    for _ in range(rounds):
        start = time.perf_counter()
        for batch in batches:
            processor.process_packets(batch)
        for layout in sets:
            processor.get_parameter_set(layout.identifier).flush_to_arrow_table()
        seconds = time.perf_counter() - start
    return seconds


def numpy_vectorised(sets, packets):
    """What a skilled user writes: joins chunks of packets, decodes the headers
    of a whole chunk at once, gathers each set's rows as records, and copies
    each field out of the records once at the end."""
    records = {layout.identifier: [] for layout in sets}
    for start in range(0, len(packets), CHUNK):
        chunk = packets[start : start + CHUNK]
        raw = np.frombuffer(b"".join(chunk), np.uint8)
        lengths = np.fromiter(map(len, chunk), np.int64, len(chunk))
        offsets = np.cumsum(lengths) - lengths
        complete = np.flatnonzero(lengths >= 10)
        headers = offsets[complete]
        kinds = raw[headers]
        identifiers = raw[headers + 1] | (raw[headers + 2].astype(np.uint16) << 8)
        for layout in sets:
            size = layout.dtype.itemsize
            mine = (kinds == 2) & (identifiers == layout.identifier)
            starts = headers[mine][lengths[complete[mine]] == size]
            if len(starts):
                windows = np.lib.stride_tricks.sliding_window_view(raw, size)
                records[layout.identifier].append(windows[starts].view(layout.dtype).ravel())
    tables = {}
    for layout in sets:
        parts = records[layout.identifier]
        rows = np.concatenate(parts) if parts else np.zeros(0, layout.dtype)
        fields = ["timestamp", "sequence"] + [str(index) for index, _ in layout.values]
        tables[layout.identifier] = pa.table(
            {HEADER_COLUMNS.get(f, f): pa.array(rows[f].astype(rows.dtype[f].newbyteorder("="))) for f in fields}
        )
    return tables


def struct_loop(sets, packets):
    """The plain Python decoder: one struct.unpack per packet."""
    readers = {
        layout.identifier: (struct.Struct("<BHBIH" + "".join(STRUCT_CODES[key] for _, key in layout.values)), [])
        for layout in sets
    }
    header = struct.Struct("<BH").unpack_from
    for packet in packets:
        kind, identifier = header(packet)
        reader = readers.get(identifier)
        if kind == 2 and reader is not None and len(packet) == reader[0].size:
            reader[1].append(reader[0].unpack(packet))
    tables = {}
    for layout in sets:
        rows = readers[layout.identifier][1]
        values = list(zip(*rows)) if rows else [()] * (5 + len(layout.values))
        names = ["__timestamp", "__sequence_number"] + [str(index) for index, _ in layout.values]
        types = [pa.uint32(), pa.uint16()] + [
            pa.from_numpy_dtype(layout.dtype[str(index)].newbyteorder("=")) for index, _ in layout.values
        ]
        tables[layout.identifier] = pa.table([pa.array(v, t) for v, t in zip(values[3:], types)], names=names)
    return tables


def join_floor(packets, keep=True):
    """Every packet byte touched once: the packets concatenated chunk by chunk.
    Kept, the chunks are output that stays, written into fresh memory as a
    decoder's output is; dropped, each chunk reuses the warm memory of the
    chunk before."""
    chunks = []
    for start in range(0, len(packets), CHUNK):
        chunk = b"".join(packets[start : start + CHUNK])
        if keep:
            chunks.append(chunk)
    return chunks
