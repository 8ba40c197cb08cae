"""Live UDP decoding on loopback and fleet decoding on Dask, from one run.

Live: `kvar-stream listen` in its own process receives a simulated capture's
packets, sent from another process at a fixed rate (and once as fast as the
sender can); printed per rate are the packets sent and received, the rows
decoded, the datagrams the kernel dropped because the listener fell behind,
and the listener's CPU time per packet beyond its start-up (so its capacity
on one free core). Sender and listener share this machine's cores.

Fleet: 16 copies of a generated capture decoded by `decode_fleet` on a local
Dask cluster of 1 and of 2 worker processes (started and warmed up
beforehand, so that their start-up is not counted), best of three runs each:
captures per second and the speed-up, beside the speed-up of the same
clusters on pure arithmetic, which tells how much of two cores the machine
had free at the time.

Usage: python benchmarks/live_and_fleet.py [--quick]
"""

import importlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from dask.distributed import Client, LocalCluster

from kvar_stream import Duration, Simulation, load_map, simulate
from kvar_stream.fleet import decode_fleet

MAP = Path(__file__).resolve().parents[1] / "examples" / "vehicle.toml"
# engine (100 ms), imu (10 ms), power (500 ms): 112 data packets a second.
PACKETS_PER_SECOND = 112

SENDER = """
import sys, time
from kvar_stream import CaptureReader
from kvar_stream.udp import UdpSender
packets = [packet for packet, _, _ in CaptureReader(sys.argv[1]).packets()] * int(sys.argv[4])
with UdpSender(("127.0.0.1", int(sys.argv[2])), rate=float(sys.argv[3])) as sender:
    start = time.perf_counter()
    sender.write(packets, [0] * len(packets))
    print(len(packets), time.perf_counter() - start)
"""


def make_capture(path, packets):
    simulate(load_map(MAP), path, Simulation(duration=Duration.parse(f"{packets / PACKETS_PER_SECOND:.3f} s")))


def listen_once(capture, rate, directory, senders=1, repeat=1):
    """Runs listen, sends the capture at rate from each of the senders
    (repeat times over), stops listen; returns the figures."""
    listener = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "kvar_stream",
            "listen",
            "--port",
            "0",
            "--bind",
            "127.0.0.1",
            "--map",
            str(MAP),
            "--output",
            str(directory),
            "--quiet",
        ],
        stderr=subprocess.PIPE,
        stdout=subprocess.DEVNULL,
    )
    line = listener.stderr.readline().decode()
    port = int(re.search(r"127\.0\.0\.1:(\d+)", line)[1])
    running = [
        subprocess.Popen(
            [sys.executable, "-c", SENDER, str(capture), str(port), str(rate), str(repeat)],
            stdout=subprocess.PIPE,
            text=True,
        )
        for _ in range(senders)
    ]
    outputs = [process.communicate()[0].split() for process in running]
    assert all(process.returncode == 0 for process in running)
    sent = sum(int(count) for count, _ in outputs)
    seconds = max(float(taken) for _, taken in outputs)
    listener.send_signal(signal.SIGTERM)
    _, _, usage = os.wait4(listener.pid, 0)
    listener.stderr.close()
    summary = json.loads((directory / "summary.json").read_text())
    return {
        "sent": sent,
        "send_seconds": seconds,
        "received": summary["source"]["datagrams"],
        "rows": sum(entry["rows"] for entry in summary["sets"]),
        "drops": summary["source"]["kernel_drops"],
        "cpu": usage.ru_utime + usage.ru_stime,
    }


def live(directory, packets, quick):
    capture = directory / "live.pcapng"
    make_capture(capture, packets)
    # Start-up (imports, map) costs the same at every rate: measured once with a few packets.
    small = directory / "small.pcapng"
    make_capture(small, 1000)
    idle = listen_once(small, 0, directory / "idle")["cpu"]
    print(f"live UDP on loopback, {packets} packets per run (listener start-up: {idle:.2f} s of CPU)")
    print(
        f"  {'rate asked':>12} {'sent':>9} {'sent/s':>10} {'received':>9} {'rows':>9} {'dropped':>8} "
        f"{'CPU ns/packet':>14} {'capacity packets/s':>19}"
    )
    runs = [(rate, 1, 1) for rate in (100_000, 200_000, 0)]
    if not quick:
        # 500,000 a second for 10 s, from two senders: one Python sender cannot send as fast.
        runs.append((250_000, 2, max(1, 2_500_000 // packets)))
    for rate, senders, repeat in runs:
        figures = listen_once(capture, rate, directory / f"rate{rate}x{senders}", senders, repeat)
        per_packet = (figures["cpu"] - idle) / max(figures["received"], 1)
        asked = f"{senders} x {rate:,}" if senders > 1 else f"{rate or 'unlimited'}"
        print(
            f"  {asked:>12} {figures['sent']:9,} {figures['sent'] / figures['send_seconds']:10,.0f} "
            f"{figures['received']:9,} {figures['rows']:9,} {figures['drops']:8,} {per_packet * 1e9:14,.0f} "
            f"{1 / per_packet:19,.0f}"
        )


def fleet(directory, packets):
    first = directory / "captures" / "device00.pcapng"
    first.parent.mkdir()
    make_capture(first, packets)
    captures = [first] + [shutil.copy(first, first.with_name(f"device{n:02d}.pcapng")) for n in range(1, 16)]
    print(f"fleet: {len(captures)} captures of {packets} packets each")
    times = {1: float("inf"), 2: float("inf")}
    control = {1: float("inf"), 2: float("inf")}
    with (
        LocalCluster(n_workers=1, threads_per_worker=1, processes=True, dashboard_address=":0") as one,
        LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0") as two,
    ):
        for cluster in (one, two):
            # Workers import the package once, before any timing.
            with Client(cluster) as client:
                client.run(importlib.import_module, "kvar_stream.pipeline")
        # Best of three, alternating, since other work on the machine comes and goes.
        for _ in range(3):
            for workers, cluster in ((1, one), (2, two)):
                start = time.perf_counter()
                result = decode_fleet(
                    captures, MAP, directory / f"out{workers}", address=cluster.scheduler_address, overwrite=True
                )
                times[workers] = min(times[workers], time.perf_counter() - start)
                assert result.complete
                with Client(cluster) as client:
                    start = time.perf_counter()
                    client.gather(client.map(_burn, [2_000_000] * 16, pure=False))
                    control[workers] = min(control[workers], time.perf_counter() - start)
    for workers in (1, 2):
        print(
            f"  {workers} worker{'s' if workers > 1 else ' '}: {times[workers]:6.2f} s, "
            f"{len(captures) / times[workers]:5.2f} captures/s (best of 3)"
        )
    print(
        f"  speed-up with 2 workers: {times[1] / times[2]:.2f}x; the same clusters on 16 tasks of pure "
        f"arithmetic: {control[1] / control[2]:.2f}x (what the machine's free cores allowed meanwhile)"
    )


def _burn(count):
    total = 0
    for number in range(count):
        total += number * number
    return total


def main():
    quick = "--quick" in sys.argv
    with tempfile.TemporaryDirectory() as directory:
        live(Path(directory), 100_000 if quick else 400_000, quick)
        fleet(Path(directory), 20_000 if quick else 100_000)


if __name__ == "__main__":
    main()
