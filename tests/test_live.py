"""Live decoding as users run it: listen on a UDP port fed by simulate --udp,
serial on a pseudo-terminal fed with a COBS stream, each stopped with
SIGTERM; and the receiver's count of what the kernel dropped."""

import json
import os
import re
import selectors
import signal
import socket
import subprocess
import sys
import time
import tty
from pathlib import Path

import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from packets import data_packet, identifier_packet, set_hash

from kvar_stream import Counters, _engine, decode_capture, load_map, read_live
from kvar_stream.framing import encode_frames
from kvar_stream.udp import UdpReceiver

VEHICLE = str(Path(__file__).parents[1] / "examples" / "vehicle.toml")
TIMEOUT = 120
# Times of arrival and senders differ between a live link and a simulated capture.
ARRIVAL_COLUMNS = {"__source", "__capture_time", "__wall_time"}


def kvar_stream(*arguments, cwd):
    result = subprocess.run(
        [sys.executable, "-m", "kvar_stream", *map(str, arguments)], cwd=cwd, capture_output=True, timeout=TIMEOUT
    )
    assert result.returncode == 0, result.stderr.decode()
    return result


def start(arguments, cwd, ready):
    """Starts the command and waits for the line of standard error that
    matches ready; returns the process, the match and what it printed."""
    process = subprocess.Popen(
        [sys.executable, "-m", "kvar_stream", *map(str, arguments)],
        cwd=cwd,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
    )
    selector = selectors.DefaultSelector()
    selector.register(process.stderr, selectors.EVENT_READ)
    printed = b""
    deadline = time.monotonic() + TIMEOUT
    while time.monotonic() < deadline:
        match = re.search(ready, printed)
        if match:
            return process, match
        if selector.select(deadline - time.monotonic()):
            chunk = os.read(process.stderr.fileno(), 65536)
            assert chunk, f"the command ended: {printed.decode()}"
            printed += chunk
    process.kill()
    raise AssertionError(f"no {ready!r} in {printed.decode()}")


def stop(process):
    process.send_signal(signal.SIGTERM)
    _, stderr = process.communicate(timeout=TIMEOUT)
    return process.returncode, stderr.decode()


def rolled(directory, key):
    """Every file of one set, in the order written, as one table."""
    paths = sorted((directory / key).iterdir(), key=lambda path: path.name.rsplit("-", 1)[1])
    assert all(path.suffix == ".parquet" and not path.name.startswith(".") for path in paths)
    return pa.concat_tables(pq.read_table(path) for path in paths), len(paths)


def decoded_tables(capture):
    """The capture decoded in one go, as pyarrow tables per output."""
    result = decode_capture(capture, load_map(VEHICLE), keep_tables=True)
    return {key: table.to_pyarrow() for key, table in result.tables.items()}


def without_arrival(table):
    return table.drop_columns([name for name in table.column_names if name in ARRIVAL_COLUMNS])


def test_listen_finds_every_packet_sent_in_rolled_files_after_sigterm(tmp_path):
    process, match = start(
        [
            "listen",
            "--port",
            0,
            "--bind",
            "127.0.0.1",
            "-m",
            VEHICLE,
            "-o",
            "live",
            "--record",
            "live.pcapng",
            "--rotate-seconds",
            "0.5",
        ],
        tmp_path,
        rb"listening on 127\.0\.0\.1:(\d+)",
    )
    sent = kvar_stream(
        "simulate",
        "-m",
        VEHICLE,
        "-o",
        "sent.pcapng",
        "--udp",
        f"127.0.0.1:{int(match[1])}",
        "--duration",
        "3s",
        "--events",
        "1s",
        "--loss",
        "0.01",
        cwd=tmp_path,
    )
    packets = int(re.search(rb"wrote (\d+) packets", sent.stderr)[1])
    # Stopped as soon as the last datagram is out: what waits in the socket still counts.
    status, stderr = stop(process)
    assert status == 0, stderr

    summary = json.loads((tmp_path / "live" / "summary.json").read_text())
    counters = summary["counters"]
    assert summary["packets"] == summary["source"]["datagrams"] == packets
    assert (
        sum(
            counters[name]
            for name in (
                "received_identifier_packets",
                "received_data_packets",
                "received_events_packets",
                "received_other_packets",
            )
        )
        == packets
    )
    assert summary["source"]["kernel_drops"] == 0
    assert not list((tmp_path / "live").rglob(".*.part")) and (tmp_path / "live.pcapng").exists()

    expected = decoded_tables(tmp_path / "sent.pcapng")
    recorded = decoded_tables(tmp_path / "live.pcapng")
    assert sorted(os.listdir(tmp_path / "live")) == sorted([*expected, "summary.json"])
    rows, files = 0, 0
    for key in expected:
        table, count = rolled(tmp_path / "live", key)
        rows += table.num_rows if key != "events" else 0
        files += count
        # The same rows as the capture of what was sent; the recording also
        # keeps the arrival times (wall time is anchored per batch, and
        # batches differ between live and recorded decoding).
        assert without_arrival(table).equals(without_arrival(expected[key]))
        for column in ("__capture_time", "__source"):
            assert table.column(column).equals(recorded[key].column(column))
    assert rows == counters["received_data_packets"]
    assert files > len(expected)  # rolled over while running


def synced_rows(directory, key):
    """Rows of a set that listen has put on disk, in its segments and files."""
    import pyarrow.ipc as ipc

    total = 0
    for path in (directory / key).iterdir() if (directory / key).exists() else []:
        if path.name.endswith(".arrow"):
            with pa.memory_map(str(path)) as source:
                total += ipc.open_file(source).read_all().num_rows
        elif path.suffix == ".parquet" and not path.name.startswith("."):
            total += pq.read_metadata(path).num_rows
    return total


def test_rows_synced_before_a_kill_are_recovered(tmp_path):
    process, match = start(
        ["listen", "--port", 0, "--bind", "127.0.0.1", "-m", VEHICLE, "-o", "live", "--sync-seconds", "0.2"],
        tmp_path,
        rb"listening on 127\.0\.0\.1:(\d+)",
    )
    try:
        kvar_stream(
            "simulate",
            "-m",
            VEHICLE,
            "-o",
            "sent.pcapng",
            "--udp",
            f"127.0.0.1:{int(match[1])}",
            "--duration",
            "2s",
            "--rate",
            "0",
            cwd=tmp_path,
        )
        expected = decoded_tables(tmp_path / "sent.pcapng")
        deadline = time.monotonic() + TIMEOUT
        while any(synced_rows(tmp_path / "live", key) < table.num_rows for key, table in expected.items()):
            assert time.monotonic() < deadline, "the rows did not reach the disk"
            time.sleep(0.05)
    finally:
        process.kill()
        process.wait(timeout=TIMEOUT)
    # Killed before any file rolled over: nothing under a final name yet.
    assert not list((tmp_path / "live").glob("*/[!.]*.parquet"))
    result = kvar_stream("recover", "live", cwd=tmp_path)
    assert b"completed 3 files" in result.stderr
    for key, table in expected.items():
        recovered, _ = rolled(tmp_path / "live", key)
        assert without_arrival(recovered).equals(without_arrival(table))


def test_one_long_datagram_is_recorded_and_costs_no_row(tmp_path):
    process, match = start(
        ["listen", "--port", 0, "--bind", "::1", "-m", VEHICLE, "-o", "live", "--record", "live.pcapng"],
        tmp_path,
        rb"listening on ::1:(\d+)",
    )
    identifier = set_hash([30])
    packets = [identifier_packet([(30, 2)])] + [data_packet(identifier, 10 * n, n, b"\1\0") for n in range(100)]
    sender = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    try:
        for number, packet in enumerate(packets):
            sender.sendto(packet, ("::1", int(match[1])))
            if number == 50:
                # From any peer: as long as an IPv6 datagram gets.
                sender.sendto(b"\x63" * 65511, ("::1", int(match[1])))
        sender.close()
        deadline = time.monotonic() + TIMEOUT
        summary_path = tmp_path / "live" / "summary.json"
        while not summary_path.exists() or json.loads(summary_path.read_text())["packets"] < len(packets) + 1:
            assert time.monotonic() < deadline
            time.sleep(0.1)
    finally:
        status, stderr = stop(process)
    assert status == 0, stderr  # a packet of another type is counted, not refused
    summary = json.loads((tmp_path / "live" / "summary.json").read_text())
    assert (summary["counters"]["received_data_packets"], summary["counters"]["received_other_packets"]) == (100, 1)
    assert summary["record_skipped"] == 0
    recorded = decode_capture(tmp_path / "live.pcapng", load_map(VEHICLE), keep_tables=True)
    assert recorded.summary.counters == Counters(**summary["counters"])
    assert recorded.tables["power"].num_rows == rolled(tmp_path / "live", "power")[0].num_rows == 100


def test_serial_decodes_a_cobs_stream_through_a_pseudo_terminal_as_the_capture(tmp_path):
    kvar_stream(
        "simulate",
        "-m",
        VEHICLE,
        "-o",
        "sent.pcapng",
        "--cobs",
        "sent.cobs",
        "--duration",
        "3s",
        "--events",
        "1s",
        "--reorder",
        "0.02",
        cwd=tmp_path,
    )
    stream = (tmp_path / "sent.cobs").read_bytes()
    packets = stream.count(0)
    # A frame whose length code runs past its end, as line noise makes one.
    cut = len(stream) // 2
    cut = stream.index(0, cut) + 1
    stream = stream[:cut] + b"\x07\x01\x02\x00" + stream[cut:]

    primary, secondary = os.openpty()
    tty.setraw(secondary)
    try:
        process, _ = start(["serial", os.ttyname(secondary), "-m", VEHICLE, "-o", "serial"], tmp_path, rb"reading ")
        os.write(primary, stream[:1000])
        # The rest in pieces, as a line delivers it.
        for at in range(1000, len(stream), 4096):
            os.write(primary, stream[at : at + 4096])
        # The summary on disk follows the decoding; stop once it has every packet.
        deadline = time.monotonic() + TIMEOUT
        summary_path = tmp_path / "serial" / "summary.json"
        while time.monotonic() < deadline:
            if summary_path.exists() and json.loads(summary_path.read_text())["packets"] == packets:
                break
            time.sleep(0.1)
        status, stderr = stop(process)
    finally:
        os.close(primary)
        os.close(secondary)

    assert status == 3, stderr  # the corrupt frame makes it a partial success
    assert "1 frames were not valid COBS" in stderr
    summary = json.loads((tmp_path / "serial" / "summary.json").read_text())
    assert (summary["packets"], summary["source"]["corrupt_frames"]) == (packets, 1)
    expected = decoded_tables(tmp_path / "sent.pcapng")
    for key in expected:
        table, _ = rolled(tmp_path / "serial", key)
        assert without_arrival(table).equals(without_arrival(expected[key]))


def test_serial_reads_a_recorded_stream_file_to_its_end(tmp_path):
    packets = [b"\x02\x85\x9b\x00" + bytes(6), b"\x0b\x01\x00\x00" + bytes(6) + b"\x00\x01"]
    (tmp_path / "stream.cobs").write_bytes(encode_frames(packets) + b"\x03\x01")
    result = subprocess.run(
        [sys.executable, "-m", "kvar_stream", "serial", "stream.cobs", "-m", VEHICLE, "-o", "out", "-q"],
        cwd=tmp_path,
        capture_output=True,
        timeout=TIMEOUT,
    )
    assert result.returncode == 3
    assert b"the stream ended inside a frame (2 bytes" in result.stderr
    summary = json.loads((tmp_path / "out" / "summary.json").read_text())
    assert (summary["counters"]["received_unresolved_data_packets"], summary["events"]) == (1, 1)
    assert pq.read_table(tmp_path / "out" / "events").column("payload").to_pylist() == [b"\x00\x01"]


def test_the_receiver_counts_what_the_kernel_dropped():
    with UdpReceiver(0, "127.0.0.1", buffer_size=1) as receiver:
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sender.connect(receiver.address)
        for number in range(2000):
            sender.send(number.to_bytes(2, "little") * 32)
        sender.close()
        received = receiver.receive_into(_engine.PacketList(), 0)
        drops = receiver.kernel_drops()
    assert received < 2000
    assert received + drops == 2000


def _has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_DGRAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize(
    "host, family, name",
    [
        ("127.0.0.1", socket.AF_INET, "127.0.0.1:{}"),
        pytest.param(
            "::1",
            socket.AF_INET6,
            "[::1]:{}",
            marks=pytest.mark.skipif(not _has_ipv6_loopback(), reason="no IPv6 loopback here"),
        ),
    ],
    ids=["ipv4", "ipv6"],
)
def test_the_receiver_keeps_the_senders_of_what_it_hands_a_sink(host, family, name):
    with UdpReceiver(0, host) as receiver:
        senders = [socket.socket(family, socket.SOCK_DGRAM) for _ in range(2)]
        try:
            for sender in senders:
                sender.bind((host, 0))
            for number in range(200):
                senders[number % 2].sendto(number.to_bytes(2, "little"), receiver.address)
            kept = _engine.PacketList()
            before = time.time_ns()
            received = receiver.receive_into(kept, 0)
            names = [name.format(sender.getsockname()[1]) for sender in senders]
        finally:
            for sender in senders:
                sender.close()
    packets = kept.take()
    assert received == len(packets) == 200
    assert [(payload, source) for payload, _, source in packets] == [
        (number.to_bytes(2, "little"), names[number % 2]) for number in range(200)
    ]
    assert all(before <= when <= time.time_ns() for _, when, _ in packets)
    stats = receiver.stats
    assert (stats.datagrams, stats.bytes) == (200, 400)
    assert 200 / 64 <= stats.calls <= 200


def send_and_wait_until_synced(tmp_path, port, directory="live"):
    """Sends a 2 s simulated stream as fast as possible and waits until its
    rows are on disk; returns the tables of what was sent."""
    kvar_stream(
        "simulate",
        "-m",
        VEHICLE,
        "-o",
        "sent.pcapng",
        "--udp",
        f"127.0.0.1:{port}",
        "--duration",
        "2s",
        "--rate",
        "0",
        cwd=tmp_path,
    )
    expected = decoded_tables(tmp_path / "sent.pcapng")
    deadline = time.monotonic() + TIMEOUT
    while any(synced_rows(tmp_path / directory, key) < table.num_rows for key, table in expected.items()):
        assert time.monotonic() < deadline, "the rows did not reach the disk"
        time.sleep(0.05)
    return expected


def run(*arguments, cwd):
    return subprocess.run(
        [sys.executable, "-m", "kvar_stream", *map(str, arguments)], cwd=cwd, capture_output=True, timeout=TIMEOUT
    )


def test_a_running_listen_owns_its_directory(tmp_path):
    listen = ["listen", "--port", 0, "--bind", "127.0.0.1", "-m", VEHICLE, "-o", "live", "--sync-seconds", "0.2"]
    listen += ["--rotate-seconds", 3600]  # the segments stay as they are while the others try
    process, match = start(listen, tmp_path, rb"listening on 127\.0\.0\.1:(\d+)")
    try:
        expected = send_and_wait_until_synced(tmp_path, int(match[1]))
        # Readers see every row on disk while the listener runs.
        for key, table in expected.items():
            assert without_arrival(read_live(tmp_path / "live", key)).equals(without_arrival(table))
        owned = sorted(path.name for path in (tmp_path / "live").glob("*/*"))
        recovered = run("recover", "live", cwd=tmp_path)
        second = run(*listen, cwd=tmp_path)
        decoded = run("decode", "sent.pcapng", "-m", VEHICLE, "-o", "live", "--overwrite", cwd=tmp_path)
        assert sorted(path.name for path in (tmp_path / "live").glob("*/*")) == owned
    finally:
        status, stderr = stop(process)
    assert status == 0, stderr
    owner = f"listen (process {process.pid})"
    assert recovered.returncode == 0
    assert f"left the files of {owner}, which is still writing into live, alone" in recovered.stderr.decode()
    refusal = f"error: live: {owner} is writing into it; give another directory, or stop that run first"
    for refused in (second, decoded):
        assert refused.returncode == 1 and refused.stderr.decode().splitlines()[-1] == refusal
    for key, table in expected.items():
        assert without_arrival(rolled(tmp_path / "live", key)[0]).equals(without_arrival(table))


def test_a_killed_listens_recording_is_recovered_and_never_replaced(tmp_path):
    listen = ["listen", "--port", 0, "--bind", "127.0.0.1", "-m", VEHICLE, "-o", "live", "--sync-seconds", "0.2"]
    process, match = start([*listen, "--record", "live.pcapng"], tmp_path, rb"listening on 127\.0\.0\.1:(\d+)")
    try:
        send_and_wait_until_synced(tmp_path, int(match[1]))
        deadline = time.monotonic() + TIMEOUT
        while not (tmp_path / "live" / "summary.json").exists():  # written every second
            assert time.monotonic() < deadline
            time.sleep(0.05)
    finally:
        process.kill()
        process.wait(timeout=TIMEOUT)
    assert not (tmp_path / "live.pcapng").exists()

    # The same command again: it completes what the killed one left, then keeps its recording.
    again = run(*listen, "--record", "live.pcapng", cwd=tmp_path)
    assert again.returncode == 1
    assert again.stderr.decode().splitlines() == [
        "completed 3 files and 1 recording that an earlier run into live left unfinished",
        "error: live.pcapng: exists already; give --overwrite to replace it, or another --record",
    ]
    recorded = decode_capture(tmp_path / "live.pcapng", load_map(VEHICLE))
    sent = decode_capture(tmp_path / "sent.pcapng", load_map(VEHICLE))
    assert recorded.complete and recorded.summary.counters == sent.summary.counters
    summary = json.loads((tmp_path / "live" / "summary.json").read_text())
    assert sorted(summary["files"]) == sorted(
        str(path.relative_to(tmp_path / "live")) for path in (tmp_path / "live").glob("*/*.parquet")
    )
    assert not [path for path in (tmp_path / "live").rglob(".*") if path.is_file()]
