"""Cost of the engine's packet sources, from one run: the capture reader into
a counting sink on a simulated pcapng of 1 M data packets, against the numpy
reader it replaced (taken from git history into a temporary directory) and
against the module's own decode of the same packets from a list; the reader
on damaged captures of two sizes (resynchronising must stay linear); COBS
from a file and from memory in MB/s; and the UDP receiver's CPU time per
datagram (user and system apart) draining a socket that holds 60,000
datagrams, ten times, against Python's recv loop on the same socket.

Each stage is timed three times and the best kept (the receiver: summed). Figures are ratios within
this run wherever they compare. Usage: python benchmarks/sources.py
"""

import resource
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from streams import quiet_stdout

import kvar_stream_cpp as kvar
from kvar_stream import CaptureReader, Duration, Simulation, _engine, load_map, simulate
from kvar_stream.descriptors import parameter_map_descriptor
from kvar_stream.framing import CobsDeframer, CobsFile, encode_frames
from kvar_stream.udp import UdpReceiver

ROOT = Path(__file__).resolve().parents[1]
MAP = ROOT / "examples" / "vehicle.toml"
# engine (100 ms), imu (10 ms), power (500 ms) give 112 data packets a second.
SECONDS_PER_MILLION = 1_000_000 / 112
# The last commit with the numpy reader.
OLD_READER = "de7304b"


def best_of_three(stage):
    runs = []
    for _ in range(3):
        start = time.perf_counter()
        stage()
        runs.append(time.perf_counter() - start)
    return min(runs)


def read_natively(path, **options):
    counter = _engine.PacketCounter()
    reader = CaptureReader(path, **options)
    while reader.read_into(counter):
        pass
    return counter.packets


def old_reader(directory):
    """The numpy reader's module, from git history, or None without git."""
    package = Path(directory) / "old_kvar_stream"
    package.mkdir()
    (package / "__init__.py").write_text("")
    for name in ("capture", "batch", "protocol"):
        try:
            source = subprocess.run(
                ["git", "-C", str(ROOT), "show", f"{OLD_READER}:src/kvar_stream/{name}.py"],
                capture_output=True,
                text=True,
                check=True,
            ).stdout
        except (OSError, subprocess.CalledProcessError):
            return None
        (package / f"{name}.py").write_text(source)
    sys.path.insert(0, str(directory))
    from old_kvar_stream import capture

    return capture


def module_decode(packets):
    processor = kvar.StreamProcessor(parameter_map_descriptor(load_map(MAP)), silent_errors=True)
    with quiet_stdout():
        processor.process_packets(packets)
        for identifier in processor.get_parameter_set_identifiers():
            processor.get_parameter_set(identifier).flush_to_arrow_table()


def damaged_copy(path, target, every):
    """The capture with every `every`-th packet block's trailing length spoilt."""
    data = bytearray(path.read_bytes())
    at, number = 0, 0
    while at + 8 <= len(data):
        length = int.from_bytes(data[at + 4 : at + 8], "little")
        if int.from_bytes(data[at : at + 4], "little") == 6:
            number += 1
            if number % every == 0:
                data[at + length - 4 : at + length] = (length + 4).to_bytes(4, "little")
        at += length
    target.write_bytes(data)
    return target


def thread_times():
    usage = resource.getrusage(resource.RUSAGE_THREAD)
    return usage.ru_utime, usage.ru_stime


def receiving(count=60_000, rounds=10):
    """(user, system) CPU seconds per datagram of the native receiver and of
    a Python recv loop, each draining count datagrams waiting in the socket,
    summed over rounds (the kernel accounts CPU time in ticks)."""
    totals = {"native": [0.0, 0.0], "python": [0.0, 0.0]}
    with UdpReceiver(0, "127.0.0.1") as receiver:
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender.connect(receiver.address)
        packet = bytes(24)
        drains = {
            "native": lambda: receiver.receive_into(_engine.PacketCounter(), 0, count),
            "python": lambda: python_drain(receiver.socket),
        }
        for _ in range(rounds):
            for name, drain in drains.items():
                for _ in range(count):
                    sender.send(packet)
                user, system = thread_times()
                received = drain()
                after = thread_times()
                assert received == count, (received, receiver.kernel_drops())
                totals[name][0] += after[0] - user
                totals[name][1] += after[1] - system
        sender.close()
    return [(user / count / rounds, system / count / rounds) for user, system in totals.values()]


def python_drain(sock):
    receive, received = sock.recv, 0
    try:
        while True:
            receive(65535)
            received += 1
    except BlockingIOError:
        return received


def read_floor(path):
    """read(2) of the whole file into one 1 MiB buffer, nothing else."""
    buffer = bytearray(1 << 20)
    with open(path, "rb", buffering=0) as file:
        while file.readinto(buffer):
            pass


def main():
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "capture_1m.pcapng"
        options = Simulation(duration=Duration.parse(f"{SECONDS_PER_MILLION:.3f} s"))
        simulate(load_map(MAP), path, options)
        packets = [packet for packet, _, _ in CaptureReader(path).packets()]
        count = len(packets)
        size = path.stat().st_size
        print(f"capture: {count} packets, {size / 2**20:.1f} MiB")

        native = best_of_three(lambda: read_natively(path))
        floor = best_of_three(lambda: read_floor(path))
        decode = best_of_three(lambda: module_decode(packets))
        print(
            f"capture reader into a counting sink: {native / count * 1e9:6.1f} ns per packet "
            f"({size / native / 1e6:.0f} MB/s), of which read(2) alone takes {floor / count * 1e9:.1f}"
        )
        print(
            f"module decode of the packets from a list: {decode / count * 1e9:6.1f} ns per packet; "
            f"reader / decode = {native / decode:.2f}"
        )
        old = old_reader(directory)
        if old is not None:
            numpy_reader = best_of_three(lambda: sum(len(batch) for batch in old.CaptureReader(path)))
            print(
                f"numpy reader ({OLD_READER}) into batches: {numpy_reader / count * 1e9:6.1f} ns per packet; "
                f"numpy / native = {numpy_reader / native:.1f}"
            )

        # Linear resynchronisation: a quarter of the capture and all of it,
        # each with one packet block in 100 damaged.
        quarter = Path(directory) / "quarter.pcapng"
        quarter.write_bytes(path.read_bytes()[: size // 4])
        small = damaged_copy(quarter, Path(directory) / "damaged_quarter.pcapng", 100)
        large = damaged_copy(path, Path(directory) / "damaged.pcapng", 100)
        small_time = best_of_three(lambda: read_natively(small, keep_going=True))
        large_time = best_of_three(lambda: read_natively(large, keep_going=True))
        print(
            f"damaged captures (1 block in 100), keep going: {large_time / count * 1e9:6.1f} ns per packet; "
            f"4x the bytes take {large_time / small_time:.2f}x the time"
        )

        cobs_path = Path(directory) / "capture.cobs"
        stream = encode_frames(packets)
        cobs_path.write_bytes(stream)

        def from_file():
            counter = _engine.PacketCounter()
            with CobsFile(cobs_path) as source:
                while source.read_into(counter):
                    pass

        def from_memory():
            deframer, counter = CobsDeframer(), _engine.PacketCounter()
            view = memoryview(stream)
            for at in range(0, len(stream), 1 << 20):
                deframer.feed_into(view[at : at + (1 << 20)], counter)

        print(
            f"COBS: {len(stream) / best_of_three(from_file) / 1e6:.0f} MB/s from a file, "
            f"{len(stream) / best_of_three(from_memory) / 1e6:.0f} MB/s fed from memory "
            f"({len(stream) / count:.1f} bytes a frame)"
        )

    (user, system), (python_user, python_system) = receiving()
    print(
        f"UDP receiver, ns of CPU per 24-byte datagram (user + system): {user * 1e9:.0f} + {system * 1e9:.0f}; "
        f"Python's recv loop: {python_user * 1e9:.0f} + {python_system * 1e9:.0f}"
    )
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"peak memory of this process: {peak:.0f} MiB")


if __name__ == "__main__":
    main()
