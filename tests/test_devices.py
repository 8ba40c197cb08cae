"""Several devices on one link, as a test bench of identical units or a
collector of a fleet sees them: in a capture (pcap and pcapng) and live over
UDP, each device decodes as if it had been alone."""

import json
import socket
import subprocess
import sys
import time
from pathlib import Path

import dpkt
import pyarrow as pa
import pyarrow.compute as pc
import pyarrow.parquet as pq
import pytest
from frames import ethernet, ipv4

from kvar_stream import DeviceDecoder, Duration, PacketBatch, Simulation, decode_capture, load_map, simulate

VEHICLE = load_map(Path(__file__).parents[1] / "examples" / "vehicle.toml")
DEVICES = {
    "10.0.0.2:5005": dict(seed=1, loss=0.02, events=Duration.parse("1 s")),
    "10.0.0.3:5005": dict(seed=2, reorder=0.02, clock_start=70_000, resets=(Duration.parse("2 s"),)),
}


class Collect:
    def __init__(self):
        self.packets, self.times = [], []

    def write(self, packets, capture_ns):
        self.packets += packets
        self.times += [int(when) for when in capture_ns]


@pytest.fixture(scope="module")
def devices():
    """Each device's packets and capture times (3 s of the vehicle map)."""
    streams = {}
    for source, options in DEVICES.items():
        sink = Collect()
        simulate(VEHICLE, None, Simulation(duration=Duration.parse("3 s"), **options), sinks=[sink])
        streams[source] = sink
    return streams


def alone(source, stream):
    """One device decoded by itself: its tables by output and its summary."""
    decoder = DeviceDecoder(VEHICLE)
    decoder.decode(PacketBatch.from_packets(stream.packets, stream.times, source))
    tables = {}
    for piece in decoder.finish():
        tables.setdefault(piece.key, []).append(piece.table)
    return {key: pa.concat_tables(parts) for key, parts in tables.items()}, decoder.summary().sources[0]


def rows_of(table, source):
    return table.filter(pc.equal(table.column("__source").cast(pa.utf8()), source)).combine_chunks()


def without(table, names):
    return table.drop_columns([name for name in names if name in table.column_names])


def interleaved(devices):
    """(time, source, packet) of both devices, in the order a collector receives them."""
    return sorted(
        (when, source, packet)
        for source, stream in devices.items()
        for when, packet in zip(stream.times, stream.packets)
    )


def frame(source, packet):
    address, port = source.split(":")
    return ethernet(ipv4(packet, source=bytes(map(int, address.split("."))), port=int(port)))


@pytest.mark.parametrize("kind", ["pcap", "pcapng"])
def test_two_devices_in_one_capture_decode_as_if_alone(tmp_path, devices, kind):
    path = tmp_path / f"bench.{kind}"
    with open(path, "wb") as file:
        writer = dpkt.pcap.Writer(file, nano=True) if kind == "pcap" else dpkt.pcapng.Writer(file)
        for when, source, packet in interleaved(devices):
            writer.writepkt(frame(source, packet), ts=when / 1e9)
    result = decode_capture(path, VEHICLE, keep_tables=True)
    assert [entry.source for entry in result.summary.sources] == list(DEVICES)
    for source, stream in devices.items():
        tables, summary = alone(source, stream)
        mine = next(entry for entry in result.summary.sources if entry.source == source)
        # The writer keeps a capture time as a float (pcap) or in microseconds
        # (pcapng): the times of arrival may differ in their last digits,
        # nothing else.
        assert (mine.counters, mine.events, [(entry.name, entry.rows, entry.losses) for entry in mine.sets]) == (
            summary.counters,
            summary.events,
            [(entry.name, entry.rows, entry.losses) for entry in summary.sets],
        )
        for key, table in tables.items():
            arrival = ["__capture_time", "__wall_time"]
            assert without(rows_of(result.tables[key].to_pyarrow(), source), arrival).equals(without(table, arrival))


def test_two_devices_sending_to_listen_decode_as_if_alone(tmp_path, devices):
    process = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "kvar_stream",
            "listen",
            "--port",
            "0",
            "--bind",
            "127.0.0.1",
            "-m",
            str(Path(__file__).parents[1] / "examples" / "vehicle.toml"),
            "-o",
            "live",
        ],
        cwd=tmp_path,
        stderr=subprocess.PIPE,
        stdout=subprocess.DEVNULL,
    )
    port = int(process.stderr.readline().decode().rsplit(":", 1)[1].split(",")[0])
    senders = {}
    try:
        for source in DEVICES:
            senders[source] = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            senders[source].bind(("127.0.0.1", 0))
        total = 0
        for _, source, packet in interleaved(devices):
            senders[source].sendto(packet, ("127.0.0.1", port))
            total += 1
        deadline = time.monotonic() + 120
        summary_path = tmp_path / "live" / "summary.json"
        while not summary_path.exists() or json.loads(summary_path.read_text())["packets"] < total:
            assert time.monotonic() < deadline, "listen did not receive every packet"
            time.sleep(0.05)
    finally:
        process.terminate()
        process.communicate(timeout=120)
    summary = json.loads((tmp_path / "live" / "summary.json").read_text())
    names = {f"127.0.0.1:{sender.getsockname()[1]}": source for source, sender in senders.items()}
    for sender in senders.values():
        sender.close()
    assert sorted(entry["source"] for entry in summary["sources"]) == sorted(names)
    for entry in summary["sources"]:
        tables, alone_summary = alone(names[entry["source"]], devices[names[entry["source"]]])
        assert entry["counters"] == json.loads(json.dumps(alone_summary.counters.__dict__))
        assert [(named["name"], named["rows"], named["losses"]) for named in entry["sets"]] == [
            (named.name, named.rows, named.losses.__dict__) for named in alone_summary.sets
        ]
        for key, table in tables.items():
            live = pa.concat_tables(pq.read_table(path) for path in sorted((tmp_path / "live" / key).iterdir()))
            # Live, the senders' ports name them, and arrival times are the receiver's.
            ignored = ["__source", "__capture_time", "__wall_time"]
            assert without(rows_of(live, entry["source"]), ignored).equals(without(table, ignored))
