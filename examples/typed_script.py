"""A user's script, typed: decode a capture with a map and look at one set.
CI checks it with mypy and pyright against the installed package."""

import sys

import pyarrow as pa

import kvar_stream
import kvar_stream_cpp as kvar


def rows_per_set(capture: str, map_file: str) -> dict[str, int]:
    parameter_map = kvar_stream.load_map(map_file)
    result = kvar_stream.decode_capture(capture, parameter_map, keep_tables=True)
    tables: dict[str, kvar_stream.Table] = result.tables
    imu: pa.Table = tables["imu"].to_pyarrow()
    assert imu.num_rows == tables["imu"].num_rows
    return {key: table.num_rows for key, table in tables.items()}


def native_map() -> kvar.ParameterMapDescriptor:
    u16 = kvar.PrimitiveTypeDescriptor.get_by_name("u16")
    parameters = kvar.ParameterMapDescriptor()
    parameters.add_parameter(kvar.ParameterDescriptor(1, "rpm", u16))
    found: kvar.ParameterDescriptor | None = parameters.find_by_id(1)
    assert found is not None and found.get_size() == 2
    return parameters


if __name__ == "__main__":
    print(rows_per_set(sys.argv[1], sys.argv[2]), native_map())
