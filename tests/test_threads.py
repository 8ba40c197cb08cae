"""Objects of the engine shared between threads. Their calls run without the
GIL, so each object lets one call in at a time: a packet sink makes the
others wait, a packet source refuses them with RuntimeError, close() waits
for the call it meets. Whatever the threads do, the end result is complete:
no crash, no packet lost or invented, no damage that the file does not hold.
"""

import os
import socket
import sys
import threading
import time
from pathlib import Path

import pytest

from kvar_stream import DeviceDecoder, Duration, PacketBatch, _engine, load_map
from kvar_stream.capture import CaptureReader
from kvar_stream.decoder import engine_config
from kvar_stream.framing import CobsFile, encode_frames
from kvar_stream.recording import PcapngWriter
from kvar_stream.simulator import Simulation, simulate
from kvar_stream.udp import UdpReceiver

VEHICLE = load_map(Path(__file__).parents[1] / "examples" / "vehicle.toml")
BUSY = "in use by another thread"
PAYLOADS = [n.to_bytes(4, "little") * (n % 7 + 1) for n in range(2000)]
TIMES = [1_700_000_000_000_000_000 + 1000 * n for n in range(len(PAYLOADS))]
# Bytes of capture per read_into: many short calls, so that threads meet.
BUDGET = 2048
# Bytes per read(2): the readers refill their buffer often.
CHUNK = 512
# Sends and receives of the UDP case: well within a socket's receive buffer.
DATAGRAMS = 200
ROUNDS = 50
# Only for a thread that never ends (a deadlock); no test takes nearly as long.
HANG_SECONDS = 600


def together(*steps):
    """Calls each step over and over in a thread of its own, all started at
    once, until it returns False; a call refused because another thread's
    call held the object is made again. Re-raises any other error."""
    start = threading.Barrier(len(steps))
    failures = []

    def run(step):
        start.wait()
        try:
            while call_until_taken(step):
                pass
        except BaseException as error:
            failures.append(error)

    threads = [threading.Thread(target=run, args=(step,)) for step in steps]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(HANG_SECONDS)
    assert not any(thread.is_alive() for thread in threads), "a thread never ended"
    if failures:
        raise failures[0]


class Files:
    """The captures the cases read, written once."""

    def __init__(self, directory):
        self.payloads = directory / "payloads.pcapng"
        with PcapngWriter(self.payloads) as writer:
            writer.write(PAYLOADS, TIMES)
        self.cobs = directory / "payloads.cobs"
        self.cobs.write_bytes(encode_frames(PAYLOADS))
        # A vehicle, sending from 192.0.2.1:5005, and the rows it decodes to.
        self.vehicle = directory / "vehicle.pcapng"
        simulate(VEHICLE, self.vehicle, Simulation(duration=Duration.parse("20 s")))
        self.rows = set_rows(decode_alone(self.vehicle))


def decode_alone(path):
    decoder = DeviceDecoder(VEHICLE)
    with CaptureReader(path) as reader:
        while reader.read_into(decoder.engine):
            pass
    return decoder.finish()


def set_rows(pieces):
    return sum(piece.table.num_rows for piece in pieces if piece.identifier is not None)


def rows_by_source(engine):
    rows = {}
    for _, source, identifier, table in engine.collect(True):
        if identifier is not None:
            rows[source] = rows.get(source, 0) + table.num_rows
    return rows


def reading(reader, sink, done=None, budget=BUDGET):
    """A step: the next packets of reader into sink; sets done at the end."""

    def step():
        more = reader.read_into(sink, budget)
        if not more and done is not None:
            done.set()
        return more

    return step


def payloads(kept):
    return [packet for packet, _, _ in kept.take()]


# Cases: (steps, check) over fresh objects ---------------------------------


def decoder_fed_by_two_threads(files):
    decoder = DeviceDecoder(VEHICLE)
    # The same device's packets twice: each thread's rows go into one stream.
    packets = list(CaptureReader(files.vehicle).packets())
    queues = [
        [
            PacketBatch.from_packets([p for p, _, _ in part], [t for _, t, _ in part], part[0][2])
            for part in (packets[at : at + 1000] for at in range(0, len(packets), 1000))
        ]
        for _ in range(2)
    ]

    def decoding(queue):
        def step():
            decoder.decode(queue[0])
            queue.pop(0)
            return bool(queue)

        return step

    def check():
        assert set_rows(decoder.finish()) == 2 * files.rows

    return [decoding(queue) for queue in queues], check


def decoder_collected_while_a_reader_feeds_it(files):
    decoder = DeviceDecoder(VEHICLE)
    reader = CaptureReader(files.vehicle)
    done = threading.Event()
    pieces = []

    def collecting():
        pieces.extend(decoder.collect(everything=True))
        return not done.is_set()

    def check():
        assert set_rows(pieces + decoder.finish()) == files.rows

    return [reading(reader, decoder.engine, done), collecting], check


def engine_fed_by_two_readers(files):
    engine = _engine.Engine(engine_config(VEHICLE))
    # The same device's packets twice, into one stream.
    readers = [CaptureReader(files.vehicle) for _ in range(2)]

    def check():
        assert rows_by_source(engine) == {"192.0.2.1:5005": 2 * files.rows}

    return [reading(reader, engine, budget=1 << 16) for reader in readers], check


def packet_list_filled_by_two_readers(files):
    kept = _engine.PacketList()
    readers = [CaptureReader(files.payloads) for _ in range(2)]

    def check():
        assert sorted(payloads(kept)) == sorted(PAYLOADS * 2)

    return [reading(reader, kept) for reader in readers], check


def packet_list_taken_while_a_reader_fills_it(files):
    kept = _engine.PacketList()
    done = threading.Event()
    taken = []

    def taking():
        taken.extend(payloads(kept))
        return not done.is_set()

    def check():
        assert taken + payloads(kept) == PAYLOADS

    return [reading(CaptureReader(files.payloads), kept, done), taking], check


def counter_and_list_filled_by_two_readers_through_tees(files):
    counter, kept = _engine.PacketCounter(), _engine.PacketList()
    tees = [_engine.PacketTee(counter, kept), _engine.PacketTee(kept, counter)]
    readers = [CaptureReader(files.payloads) for _ in range(2)]

    def check():
        assert (counter.packets, counter.bytes, len(kept)) == (
            2 * len(PAYLOADS),
            2 * sum(map(len, PAYLOADS)),
            2 * len(PAYLOADS),
        )

    return [reading(reader, tee, budget=1 << 12) for reader, tee in zip(readers, tees)], check


def capture_reader_read_by_two_threads(files):
    return source_read_by_two_threads(CaptureReader(files.payloads, chunk_size=CHUNK))


def cobs_file_read_by_two_threads(files):
    return source_read_by_two_threads(CobsFile(files.cobs, chunk_size=CHUNK))


def source_read_by_two_threads(reader):
    kept = [_engine.PacketList(), _engine.PacketList()]

    def check():
        assert sorted(payloads(kept[0]) + payloads(kept[1])) == sorted(PAYLOADS)

    return [reading(reader, sink) for sink in kept], check


def capture_reader_closed_while_read(files):
    return source_closed_while_read(CaptureReader(files.payloads, chunk_size=64))


def cobs_file_closed_while_read(files):
    return source_closed_while_read(CobsFile(files.cobs, chunk_size=64))


def source_closed_while_read(reader):
    kept = _engine.PacketList()

    def closing():
        # Once the reading is under way: the close then meets a call.
        if len(kept) < len(PAYLOADS) // 4:
            return True
        reader.close()
        return False

    def check():
        # What was read before the close, in order, and nothing after it.
        read = payloads(kept)
        assert read == PAYLOADS[: len(read)]
        assert not reader.read_into(kept) and len(kept) == 0

    return [reading(reader, kept), closing], check


def engine_fed_by_a_reader_and_a_deframer(files):
    # Both into one stream, whatever the sender.
    engine = _engine.Engine(engine_config(VEHICLE, merge_sources=True))
    deframer = _engine.CobsDeframer()
    # The same device over a byte link as well.
    packets = [p for p, _, _ in CaptureReader(files.vehicle).packets()]
    pieces = [encode_frames(packets[at : at + 100]) for at in range(0, len(packets), 100)]

    def feeding():
        deframer.feed_into(pieces.pop(0), engine)
        return bool(pieces)

    def check():
        assert sum(rows_by_source(engine).values()) == 2 * files.rows

    return [reading(CaptureReader(files.vehicle), engine, budget=1 << 20), feeding], check


def udp_receiver_read_by_two_threads(files):
    receiver = UdpReceiver(0, "127.0.0.1")
    sent = [n.to_bytes(4, "little") * 4 for n in range(DATAGRAMS)]
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
        for datagram in sent:
            sender.sendto(datagram, receiver.address)
    kept = [_engine.PacketList(), _engine.PacketList()]

    def receiving(sink):
        def step():
            receiver.receive_into(sink, 0.0, 4)
            return len(kept[0]) + len(kept[1]) < DATAGRAMS

        return step

    def check():
        assert sorted(payloads(kept[0]) + payloads(kept[1])) == sorted(sent)
        assert receiver.stats.datagrams == DATAGRAMS
        receiver.close()

    return [receiving(sink) for sink in kept], check


def recorder_filled_by_a_reader_while_written_and_flushed(files):
    path = files.payloads.with_name(f"written{next(NUMBERS)}.pcapng")
    writer = PcapngWriter(path)
    queue = list(range(0, len(PAYLOADS), 500))

    def writing():
        at = queue.pop(0)
        writer.write(PAYLOADS[at : at + 500], TIMES[at : at + 500])
        writer.flush()
        return bool(queue)

    def check():
        writer.close()
        assert writer.packets == 2 * len(PAYLOADS)
        assert sorted(p for p, _, _ in CaptureReader(path).packets()) == sorted(PAYLOADS * 2)

    return [reading(CaptureReader(files.payloads), writer.sink, budget=1 << 20), writing], check


NUMBERS = iter(range(1_000_000))

CASES = [
    decoder_fed_by_two_threads,
    decoder_collected_while_a_reader_feeds_it,
    engine_fed_by_two_readers,
    packet_list_filled_by_two_readers,
    packet_list_taken_while_a_reader_fills_it,
    counter_and_list_filled_by_two_readers_through_tees,
    capture_reader_read_by_two_threads,
    cobs_file_read_by_two_threads,
    capture_reader_closed_while_read,
    cobs_file_closed_while_read,
    engine_fed_by_a_reader_and_a_deframer,
    udp_receiver_read_by_two_threads,
    recorder_filled_by_a_reader_while_written_and_flushed,
]


@pytest.fixture
def switching():
    """The GIL handed between threads every few microseconds, so that a
    thread holding it meets the other's call that released it."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return Files(tmp_path_factory.mktemp("threads"))


@pytest.mark.parametrize("case", CASES, ids=[case.__name__ for case in CASES])
def test_an_object_shared_by_threads_ends_complete(files, switching, case):
    for _ in range(ROUNDS):
        steps, check = case(files)
        together(*steps)
        check()


def test_a_call_meeting_another_threads_call_is_refused_by_a_source_and_waits_at_a_sink(tmp_path):
    # The reader waits in a call for data from a pipe, holding itself and
    # its sink until the data comes.
    capture, fifo = tmp_path / "small.pcapng", tmp_path / "fifo"
    with PcapngWriter(capture) as writer:
        writer.write(PAYLOADS[:100], TIMES[:100])
    os.mkfifo(fifo)
    pipes = []
    opening = threading.Thread(target=lambda: pipes.append(open(fifo, "wb", buffering=0)))
    opening.start()
    reader = CaptureReader(fifo)
    opening.join()
    counter = _engine.PacketCounter()
    counted = []

    def read():
        while call_until_taken(lambda: reader.read_into(counter)):
            pass

    reading = threading.Thread(target=read)
    reading.start()
    refused = None
    deadline = time.monotonic() + HANG_SECONDS
    while refused is None and time.monotonic() < deadline:
        try:
            assert reader.position == 0
        except RuntimeError as error:
            refused = str(error)
    counting = threading.Thread(target=lambda: counted.append(counter.packets))
    counting.start()
    pipes[0].write(capture.read_bytes())
    pipes[0].close()
    for thread in (reading, counting):
        thread.join(HANG_SECONDS)
    assert refused == "CaptureReader is in use by another thread: it takes one call at a time"
    # The count waited for the call that held the counter until data came.
    assert counted[0] > 0 and counter.packets == 100


def call_until_taken(call):
    """call's result, made again while it meets another thread's call."""
    while True:
        try:
            return call()
        except RuntimeError as error:
            if BUSY not in str(error):
                raise
