"""The example firmware (examples/firmware/) built for the host with the
system's C compiler: the COBS frames it writes, fed to StreamProcessor, decode
to exactly what the device sampled. Its telemetry code is generated from
examples/firmware/motor.toml, and the files in the repository are what the
generator writes today."""

import ctypes
import random
import shutil
import struct
import subprocess
from pathlib import Path

import pyarrow as pa
import pytest
from c_flags import WARNINGS
from conftest import require_module

from kvar_stream import generate_c, load_map
from kvar_stream.framing import CobsDeframer, encode_frames

ROOT = Path(__file__).resolve().parents[1]
LIBRARY = ROOT / "src" / "embedded_kvar_stream"
EXAMPLE = ROOT / "examples" / "firmware"
MOTOR = EXAMPLE / "motor.toml"
SOURCES = [
    EXAMPLE / "device.c",
    EXAMPLE / "telemetry.c",
    EXAMPLE / "host.c",
    EXAMPLE / "cobs.c",
    LIBRARY / "stream_packet.c",
    LIBRARY / "stream_parameter_set.c",
]

# As examples/firmware/device.h and motor.toml declare them.
PERIOD_MS, RUN_MS = 50, 3000
OVERHEAT_CENTI_C = 2500
IDLE, RUNNING, OVERHEATED = 0, 1, 2
OVERHEATED_EVENT = 1


@pytest.fixture(scope="module")
def compiler():
    found = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if found is None:
        pytest.skip("no C compiler (cc, gcc or clang) on PATH to build the example firmware with")
    return found


def build(compiler, sources, output, *flags):
    result = subprocess.run(
        [
            compiler,
            *WARNINGS,
            f"-I{LIBRARY}",
            f"-I{EXAMPLE}",
            *flags,
            *map(str, sources),
            "-o",
            str(output),
        ],
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr


@pytest.fixture(scope="module")
def device_output(compiler, tmp_path_factory):
    """The packets of one run of the host build and the samples it logged:
    {time: (speed, temperature, pulses)}."""
    program = tmp_path_factory.mktemp("firmware") / "device"
    build(compiler, SOURCES, program)
    run = subprocess.run([str(program)], capture_output=True)
    assert run.returncode == 0, run.stderr

    deframer = CobsDeframer()
    packets = deframer.feed(run.stdout)
    assert (deframer.stats.corrupt, deframer.unfinished) == (0, 0)
    # The firmware's frames are byte for byte those of the package's encoder.
    assert run.stdout == encode_frames(packets)
    samples = {}
    for line in run.stderr.decode().splitlines():
        time, speed, temperature, pulses = map(int, line.split())
        samples[time] = (speed, temperature, pulses)
    return packets, samples


@pytest.fixture
def processor(device_output):
    kvar = require_module()
    from kvar_stream.descriptors import parameter_map_descriptor

    packets, _ = device_output
    processor = kvar.StreamProcessor(parameter_map_descriptor(load_map(MOTOR)), silent_errors=False)
    processor.process_packets(packets)
    return processor


def test_every_data_packet_decodes_to_the_values_sampled_at_its_time(processor, device_output):
    _, samples = device_output
    (identifier,) = processor.get_parameter_set_identifiers()
    table = processor.get_parameter_set(identifier).flush_to_arrow_table()

    # The first at once after init, at 0 ms.
    times = range(0, RUN_MS, PERIOD_MS)
    rows = [samples[time] for time in times]
    states = [
        OVERHEATED if temperature > OVERHEAT_CENTI_C else RUNNING if speed else IDLE for speed, temperature, _ in rows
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
    assert load_map(MOTOR).event_name(event_id) == "overheated"


def test_the_telemetry_files_are_what_the_generator_writes_from_the_map():
    generated = generate_c(load_map(MOTOR), "telemetry", origin=MOTOR.name)
    for name, text in generated.items():
        assert (EXAMPLE / name).read_text(encoding="utf-8") == text, (
            f"examples/firmware/{name} is stale: kvar-stream generate c examples/firmware/motor.toml "
            "--prefix telemetry -o examples/firmware"
        )


@pytest.fixture(scope="module")
def cobs_transmit(compiler, tmp_path_factory):
    """The example's cobs_transmit as a function of bytes, through ctypes."""
    library = tmp_path_factory.mktemp("cobs") / "libcobs.so"
    build(compiler, [EXAMPLE / "cobs.c"], library, "-shared", "-fPIC")
    function = ctypes.CDLL(str(library)).cobs_transmit
    put_type = ctypes.CFUNCTYPE(None, ctypes.c_uint8)

    def transmit(packet):
        sent = bytearray()
        put = put_type(sent.append)
        function(ctypes.c_char_p(packet), ctypes.c_size_t(len(packet)), put)
        return bytes(sent)

    return transmit


_noise = random.Random(7)


@pytest.mark.parametrize(
    "packet",
    [
        b"",
        b"\0",
        b"\0\0",
        b"\x11\0",
        b"\x01" * 253,
        b"\x01" * 254,
        b"\x01" * 255,
        b"\x01" * 254 + b"\0\x02",
        bytes(_noise.choice([0, 1, 255]) for _ in range(600)),
    ],
    ids=["empty", "zero", "two-zeros", "ends-in-zero", "253", "254", "255", "254-then-zero", "noise"],
)
def test_cobs_frames_of_the_firmware_decode_to_the_packet(cobs_transmit, packet):
    frame = cobs_transmit(packet)
    assert frame.index(0) == len(frame) - 1
    assert len(frame) <= len(packet) + len(packet) // 254 + 2  # COBS_FRAME_SIZE
    assert CobsDeframer().feed(frame) == [packet]
    # The package's encoder writes the very same frame.
    assert encode_frames([packet]) == frame
