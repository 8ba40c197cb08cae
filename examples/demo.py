"""A device streams two parameter sets and an event; the decoder turns the
stream into one Arrow table per set.

The device side runs the very C encoder that firmware uses (exported by the
module's shared object, driven here through ctypes): identifier packets are
paced once a second, data packets every 100 ms (engine) and 40 ms (IMU).
"""

import ctypes
import math
import struct
import sys

import pyarrow as pa

import kvar_stream_cpp as kvar
from device_library import DeviceParameterSet, event_packet

ENGINE_RPM, ENGINE_TEMPERATURE, ENGINE_RUNNING = 10, 11, 12
IMU_ACCELERATION, IMU_TICK = 20, 21


def declare_parameters():
    """What the decoder is told the device may send."""
    u16, f32, flag, u32 = (kvar.PrimitiveTypeDescriptor.get_by_name(key) for key in ("u16", "f32", "bool", "u32"))
    i16 = kvar.PrimitiveTypeDescriptor.get_by_name("i16")
    acceleration = kvar.CompositeTypeDescriptor()
    for axis in "xyz":
        acceleration.add_member(axis, i16)

    parameters = kvar.ParameterMapDescriptor()
    for parameter in [
        kvar.ParameterDescriptor(ENGINE_RPM, "rpm", u16),
        kvar.ParameterDescriptor(ENGINE_TEMPERATURE, "temperature", f32),
        kvar.ParameterDescriptor(ENGINE_RUNNING, "running", flag),
        kvar.ParameterDescriptor(IMU_ACCELERATION, "accel", acceleration),
        kvar.ParameterDescriptor(IMU_TICK, "tick", u32),
    ]:
        parameters.add_parameter(parameter)
    return parameters


def record_stream(duration_ms=3000):
    """The packets a device sends over duration_ms, in sending order."""
    packets = []
    with DeviceParameterSet(3) as engine, DeviceParameterSet(2) as imu:
        engine.add(ENGINE_RPM, 2)
        engine.add(ENGINE_TEMPERATURE, 4)
        engine.add(ENGINE_RUNNING, 1)
        imu.add(IMU_ACCELERATION, 6)
        imu.add(IMU_TICK, 4)
        for now in range(0, duration_ms + 1, 10):
            engine.set_value(ENGINE_RPM, struct.pack("<H", 800 + now // 2))
            engine.set_value(ENGINE_TEMPERATURE, struct.pack("<f", 20.0 + now / 100))
            engine.set_value(ENGINE_RUNNING, bytes([now >= 200]))
            imu.set_value(IMU_ACCELERATION, struct.pack("<3h", int(1000 * math.sin(now / 100)), 0, -981))
            imu.set_value(IMU_TICK, struct.pack("<I", now // 10))
            for device_set, period in ((engine, 100), (imu, 40)):
                packets.append(device_set.identifier_packet(now, interval=1000))
                packets.append(device_set.data_packet(now, interval=period))
            if now == 700:
                packets.append(event_packet(event_id=3, sequence=0, timestamp=now, payload=b"gear up"))
        identifiers = {"engine": engine.identifier, "imu": imu.identifier}
    return [packet for packet in packets if packet is not None], identifiers


def main():
    packets, identifiers = record_stream()
    print(f"device sent {len(packets)} packets")

    processor = kvar.StreamProcessor(declare_parameters(), silent_errors=True)
    half = len(packets) // 2
    for batch in (packets[:half], packets[half:]):
        processor.process_packets(batch)
    # The decoder's diagnostic lines go through C stdio; keep them in order with ours.
    sys.stdout.flush()
    ctypes.CDLL(None).fflush(None)

    for name, identifier in identifiers.items():
        table = processor.get_parameter_set(identifier).flush_to_arrow_table()
        print(f"\n{name} (set 0x{identifier:04X}): {table.num_rows} rows, first and last three")
        show(pa.concat_tables([table.slice(0, 3), table.slice(table.num_rows - 3)]))
    # Data sent before the first identifier packet (t < 1000 ms) cannot be
    # interpreted yet: it is counted as unresolved, not as an error.
    print(f"\n{processor.statistics}")


def show(table):
    widths = [max(len(name), 9) for name in table.column_names]
    print("  ".join(name.rjust(width) for name, width in zip(table.column_names, widths)))
    for row in zip(*(column.to_pylist() for column in table.columns)):
        cells = (f"{value:.2f}" if isinstance(value, float) else str(value) for value in row)
        print("  ".join(cell.rjust(width) for cell, width in zip(cells, widths)))


if __name__ == "__main__":
    main()
