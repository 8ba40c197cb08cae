"""Cost per data packet of decoding a batch, against the decoders users would
otherwise write: a struct loop and numpy over the joined packets.

Every figure comes from this one run; ratios are to the numpy baseline.
"""

import struct
import sys
import time
from pathlib import Path

import numpy as np

sys.path[:0] = [str(Path(__file__).resolve().parents[1] / "tests")]

import kvar_stream_cpp as kvar  # noqa: E402
from packets import data_packet, identifier_packet, set_hash  # noqa: E402

PACKETS = 200_000
# id -> registry key, in payload order: 2 + 4 + 4 + 1 = 11 value bytes
LAYOUT = {1: "u16", 2: "f32", 3: "i32", 4: "u8"}
STRUCT_FORMAT = "<BHBIHHfiB"
DTYPE = np.dtype([("type", "u1"), ("identifier", "<u2"), ("reserved", "u1"), ("timestamp", "<u4"),
                  ("sequence", "<u2"), ("1", "<u2"), ("2", "<f4"), ("3", "<i4"), ("4", "u1")])


def make_stream():
    identifier = set_hash(LAYOUT)
    payload = struct.Struct("<HfiB")
    packets = [data_packet(identifier, n, n & 0xFFFF, payload.pack(n & 0xFFFF, n * 0.5, -n, n & 0xFF))
               for n in range(PACKETS)]
    announce = identifier_packet([(index, kvar.PrimitiveTypeDescriptor.get_by_name(key).get_size())
                                  for index, key in LAYOUT.items()])
    return identifier, announce, packets


def with_kvar(identifier, announce, packets):
    parameters = kvar.ParameterMapDescriptor(
        {index: kvar.PrimitiveTypeDescriptor.get_by_name(key) for index, key in LAYOUT.items()})
    processor = kvar.StreamProcessor(parameters)
    processor.process_packets([announce])
    start = time.perf_counter()
    processor.process_packets(packets)
    decoded = time.perf_counter()
    table = processor.get_parameter_set(identifier).flush_to_arrow_table()
    return decoded - start, time.perf_counter() - start, table


def with_struct(packets):
    start = time.perf_counter()
    unpack = struct.Struct(STRUCT_FORMAT).unpack
    columns = list(zip(*(unpack(packet) for packet in packets)))
    return time.perf_counter() - start, columns


def with_numpy(packets):
    start = time.perf_counter()
    records = np.frombuffer(b"".join(packets), dtype=DTYPE)
    columns = {name: np.ascontiguousarray(records[name]) for name in ("timestamp", "sequence", "1", "2", "3", "4")}
    return time.perf_counter() - start, columns


def best(function, *arguments, repeat=5):
    return min((function(*arguments) for _ in range(repeat)), key=lambda result: result[0])


def main():
    identifier, announce, packets = make_stream()
    decode_only, total, table = best(with_kvar, identifier, announce, packets)
    struct_time, struct_columns = best(with_struct, packets)
    numpy_time, numpy_columns = best(with_numpy, packets)
    assert table.column("3").to_pylist() == list(struct_columns[7])
    assert np.array_equal(table.column("2").to_numpy(), numpy_columns["2"])

    per_packet = lambda seconds: seconds / PACKETS * 1e9  # noqa: E731
    print(f"{PACKETS} data packets of {len(packets[0])} bytes, 4 columns")
    print(f"  kvar_stream_cpp process_packets:      {per_packet(decode_only):7.1f} ns/packet")
    print(f"  kvar_stream_cpp process + flush:      {per_packet(total):7.1f} ns/packet "
          f"({total / numpy_time:.2f}x numpy)")
    print(f"  numpy join + frombuffer + columns:    {per_packet(numpy_time):7.1f} ns/packet (1.00x)")
    print(f"  struct.unpack loop + columns:         {per_packet(struct_time):7.1f} ns/packet "
          f"({struct_time / numpy_time:.2f}x numpy)")


if __name__ == "__main__":
    main()
