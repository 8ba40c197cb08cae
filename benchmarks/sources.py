"""Cost of the engine's packet sources, from one run: the capture reader into
a counting sink on a simulated pcapng of 1 M data packets, against the numpy
reader it replaced (taken from git history into a temporary directory) and
against the module's own decode of the same packets from a list; the reader
on damaged captures of two sizes (resynchronising must stay linear); COBS
from a file and from memory in MB/s; and the UDP receiver's CPU time per
datagram while another process sends as fast as it can.

Each stage is timed three times and the best kept. Figures are ratios within
this run wherever they compare. Usage: python benchmarks/sources.py
"""

import os
import resource
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import kvar_stream_cpp as kvar
from kvar_stream import CaptureReader, Duration, Simulation, _engine, load_map, simulate
from kvar_stream.framing import CobsDeframer, CobsFile, encode_frames
from kvar_stream.native_output import NativeStdout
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
            source = subprocess.run(["git", "-C", str(ROOT), "show", f"{OLD_READER}:src/kvar_stream/{name}.py"],
                                    capture_output=True, text=True, check=True).stdout
        except (OSError, subprocess.CalledProcessError):
            return None
        (package / f"{name}.py").write_text(source)
    sys.path.insert(0, str(directory))
    from old_kvar_stream import capture
    return capture


def module_decode(packets):
    processor = kvar.StreamProcessor(load_map(MAP).native(), silent_errors=True)
    with NativeStdout(None):
        processor.process_packets(packets)
        for identifier in processor.get_parameter_set_identifiers():
            processor.get_parameter_set(identifier).flush_to_arrow_table()


def damaged_copy(path, target, every):
    """The capture with every `every`-th packet block's trailing length spoilt."""
    data = bytearray(path.read_bytes())
    at, number = 0, 0
    while at + 8 <= len(data):
        length = int.from_bytes(data[at + 4:at + 8], "little")
        if int.from_bytes(data[at:at + 4], "little") == 6:
            number += 1
            if number % every == 0:
                data[at + length - 4:at + length] = (length + 4).to_bytes(4, "little")
        at += length
    target.write_bytes(data)
    return target


def receiver_cpu_per_datagram(count=500_000):
    """CPU seconds of the receiving thread per datagram, and datagrams received."""
    with UdpReceiver(0, "127.0.0.1") as receiver:
        sender = subprocess.Popen([sys.executable, "-c", (
            "import socket, sys\n"
            f"s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.connect(('127.0.0.1', {receiver.address[1]}))\n"
            "packet = bytes(24)\n"
            f"for _ in range({count}): s.send(packet)\n")])
        counter = _engine.PacketCounter()
        cpu = time.thread_time()
        while sender.poll() is None:
            receiver.receive_into(counter, 0.05)
        receiver.receive_into(counter, 0.2)
        cpu = time.thread_time() - cpu
        calls = receiver.stats.calls
    return cpu / max(counter.packets, 1), counter.packets, calls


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
        decode = best_of_three(lambda: module_decode(packets))
        print(f"capture reader into a counting sink: {native / count * 1e9:6.1f} ns per packet "
              f"({size / native / 1e6:.0f} MB/s)")
        print(f"module decode of the packets from a list: {decode / count * 1e9:6.1f} ns per packet; "
              f"reader / decode = {native / decode:.2f}")
        old = old_reader(directory)
        if old is not None:
            numpy_reader = best_of_three(lambda: sum(len(batch) for batch in old.CaptureReader(path)))
            print(f"numpy reader ({OLD_READER}) into batches: {numpy_reader / count * 1e9:6.1f} ns per packet; "
                  f"numpy / native = {numpy_reader / native:.1f}")

        # Linear resynchronisation: a quarter of the capture and all of it,
        # each with one packet block in 100 damaged.
        quarter = Path(directory) / "quarter.pcapng"
        quarter.write_bytes(path.read_bytes()[:size // 4])
        small = damaged_copy(quarter, Path(directory) / "damaged_quarter.pcapng", 100)
        large = damaged_copy(path, Path(directory) / "damaged.pcapng", 100)
        small_time = best_of_three(lambda: read_natively(small, keep_going=True))
        large_time = best_of_three(lambda: read_natively(large, keep_going=True))
        print(f"damaged captures (1 block in 100), keep going: {large_time / count * 1e9:6.1f} ns per packet; "
              f"4x the bytes take {large_time / small_time:.2f}x the time")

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
                deframer.feed_into(view[at:at + (1 << 20)], counter)

        print(f"COBS: {len(stream) / best_of_three(from_file) / 1e6:.0f} MB/s from a file, "
              f"{len(stream) / best_of_three(from_memory) / 1e6:.0f} MB/s fed from memory "
              f"({len(stream) / count:.1f} bytes a frame)")

    per_datagram, received, calls = receiver_cpu_per_datagram()
    print(f"UDP receiver: {per_datagram * 1e9:.0f} ns of CPU per datagram ({received} received in {calls} "
          f"recvmmsg calls of up to 64) while another process sends 24-byte datagrams")
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(f"peak memory of this process: {peak:.0f} MiB")


if __name__ == "__main__":
    main()
