"""The example firmware (examples/firmware/) built for the host with the
system's C compiler: the packets it writes, fed to StreamProcessor, decode to
exactly what the device sampled."""

import shutil
import struct
import subprocess
from pathlib import Path

import pyarrow as pa
import pytest

import kvar_stream_cpp as kvar
from conftest import parameter_map, primitive

ROOT = Path(__file__).resolve().parents[1]
LIBRARY = ROOT / "src" / "embedded_kvar_stream"
EXAMPLE = ROOT / "examples" / "firmware"
SOURCES = [EXAMPLE / "device.c", EXAMPLE / "host.c",
           LIBRARY / "stream_packet.c", LIBRARY / "stream_parameter_set.c"]

# As examples/firmware/device.h declares them.
DATA_INTERVAL_MS, RUN_MS = 50, 3000
OVERHEAT_CENTI_C = 2500
IDLE, RUNNING, OVERHEATED = 0, 1, 2
OVERHEATED_EVENT = 1


@pytest.fixture(scope="module")
def device_output(tmp_path_factory):
    """The packets of one run of the host build and the samples it logged:
    {time: (speed, temperature, pulses)}."""
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if compiler is None:
        pytest.skip("no C compiler (cc, gcc or clang) on PATH to build the example firmware with")
    program = tmp_path_factory.mktemp("firmware") / "device"
    build = subprocess.run(
        [compiler, "-std=c11", "-Wall", "-Wextra", "-Werror", "-pedantic", f"-I{LIBRARY}",
         *map(str, SOURCES), "-o", str(program)],
        capture_output=True, text=True,
    )
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(program)], capture_output=True)
    assert run.returncode == 0, run.stderr

    packets, stream = [], run.stdout
    while stream:
        (length,) = struct.unpack_from("<H", stream)
        packets.append(stream[2 : 2 + length])
        stream = stream[2 + length :]
    samples = {}
    for line in run.stderr.decode().splitlines():
        time, speed, temperature, pulses = map(int, line.split())
        samples[time] = (speed, temperature, pulses)
    return packets, samples


@pytest.fixture
def processor(device_output):
    packets, _ = device_output
    processor = kvar.StreamProcessor(
        parameter_map(
            (1, "speed_rpm", primitive("u16")),
            (2, "temperature_centi_c", primitive("i16")),
            (3, "pulse_count", primitive("u32")),
            (4, "state", primitive("u8")),
        ),
        silent_errors=False,
    )
    processor.process_packets(packets)
    return processor


def test_every_data_packet_decodes_to_the_values_sampled_at_its_time(processor, device_output):
    _, samples = device_output
    (identifier,) = processor.get_parameter_set_identifiers()
    table = processor.get_parameter_set(identifier).flush_to_arrow_table()

    times = range(DATA_INTERVAL_MS, RUN_MS, DATA_INTERVAL_MS)
    rows = [samples[time] for time in times]
    states = [
        OVERHEATED if temperature > OVERHEAT_CENTI_C else RUNNING if speed else IDLE
        for speed, temperature, _ in rows
    ]
    expected = pa.table(
        {
            "__timestamp": pa.array(times, pa.uint32()),
            "__sequence_number": pa.array(range(len(times)), pa.uint16()),
            "1": pa.array([speed for speed, _, _ in rows], pa.uint16()),
            "2": pa.array([temperature for _, temperature, _ in rows], pa.int16()),
            "3": pa.array([pulses for _, _, pulses in rows], pa.uint32()),
            "4": pa.array(states, pa.uint8()),
        }
    )
    assert table.equals(expected)
    # The run covers all three states and negative temperatures.
    assert set(states) == {IDLE, RUNNING, OVERHEATED}
    assert min(temperature for _, temperature, _ in rows) < 0


def test_the_set_is_announced_first_and_every_second_and_overheating_once(processor, device_output):
    packets, samples = device_output
    statistics = processor.statistics
    assert packets[0][0] == 1
    assert (statistics.received_identifier_packets, statistics.received_unresolved_data_packets) == (3, 0)
    assert statistics.received_events_packets == 1

    (event,) = [packet for packet in packets if packet[0] == 11]
    hot = min(time for time, (_, temperature, _) in samples.items() if temperature > OVERHEAT_CENTI_C)
    event_id, timestamp, sequence = struct.unpack_from("<xHxIH", event)
    assert (event_id, timestamp, sequence) == (OVERHEATED_EVENT, hot, 0)
    assert event[10:] == struct.pack("<h", samples[hot][1])
