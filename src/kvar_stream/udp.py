"""Live UDP: receiving a device's datagrams (one packet each), and sending
packets as datagrams (for the simulator).

The socket is created, sized and bound here; receiving is native
(``kvar_stream._engine.UdpReceiver``): recvmmsg takes up to 64 datagrams a
call, with their senders, and hands them to a packet sink stamped with the
time of the call, without a Python object per datagram. While the consumer
is busy, datagrams wait in the socket's receive buffer, which is therefore
made large. When that buffer overflows the kernel drops datagrams and counts
them per socket; those drops are the receiver's own (it did not keep up),
as opposed to losses on the network, which only the sequence numbers show.
"""

from __future__ import annotations

import contextlib
import os
import socket
import time
from dataclasses import dataclass

import numpy as np

from . import _engine

#: The receive buffer asked for: about a second of 100,000 small datagrams,
#: as the kernel counts them (each takes a few hundred bytes of overhead).
DEFAULT_BUFFER = 64 << 20
#: The most datagrams taken in one call.
BATCH_PACKETS = 1 << 16
# Linux: set a receive buffer beyond net.core.rmem_max (needs CAP_NET_ADMIN).
SO_RCVBUFFORCE = 33


@dataclass
class ReceiverStats:
    """Datagrams and bytes received, and recvmmsg calls that returned some."""

    datagrams: int = 0
    bytes: int = 0
    calls: int = 0


def parse_address(text: str, default_host: str = "127.0.0.1") -> tuple[str, int]:
    """HOST:PORT, [IPv6]:PORT or PORT as a (host, port) pair."""
    host, _, port = text.rpartition(":")
    host = host.strip("[]") or default_host
    if not port.isdigit() or not 0 <= int(port) <= 65535:
        raise ValueError(f"{text!r} is not HOST:PORT")
    return host, int(port)


class UdpReceiver:
    """A bound UDP socket; a packet source like CaptureReader.

    ``port`` 0 lets the system choose a free port (see ``address``).
    ``buffer_size`` is the receive buffer asked for; ``buffer`` is what the
    kernel granted (it may cap the request at net.core.rmem_max).
    """

    def __init__(self, port: int, bind: str = "0.0.0.0", buffer_size: int = DEFAULT_BUFFER) -> None:
        try:
            family, kind, protocol, _, address = socket.getaddrinfo(bind, port, type=socket.SOCK_DGRAM)[0]
            self.socket = socket.socket(family, kind, protocol)
        except OSError as error:
            raise OSError(f"cannot listen on {bind}:{port}: {error}") from None
        try:
            self.buffer = self._size_buffer(buffer_size)
            self.socket.bind(address)
        except OSError as error:
            self.socket.close()
            raise OSError(f"cannot listen on {bind}:{port}: {error}") from None
        self.socket.setblocking(False)
        self.address: tuple[str, int] = self.socket.getsockname()[:2]
        self._receiver = _engine.UdpReceiver(self.socket.fileno())
        self._inode = os.fstat(self.socket.fileno()).st_ino
        self._proc = "/proc/net/udp6" if family == socket.AF_INET6 else "/proc/net/udp"

    def _size_buffer(self, wanted: int) -> int:
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, wanted)
        if self._granted() < wanted:
            # Not permitted: keep what rmem_max allows.
            with contextlib.suppress(OSError):
                self.socket.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, wanted)
        return self._granted()

    def _granted(self) -> int:
        # Linux reports twice the size asked for (the other half is bookkeeping).
        return int(self.socket.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)) // 2

    @property
    def stats(self) -> ReceiverStats:
        native = self._receiver.stats
        return ReceiverStats(native.datagrams, native.bytes, native.calls)

    def receive_into(self, sink: _engine.PacketSink, seconds: float, max_packets: int = BATCH_PACKETS) -> int:
        """Hands datagrams to sink (the GIL is released meanwhile) until
        seconds have passed or max_packets came; with seconds 0 only those
        waiting in the socket. Returns how many came."""
        if self.socket.fileno() < 0:
            # The descriptor's number may belong to another file by now.
            raise ValueError("the receiver is closed")
        return self._receiver.receive_into(sink, seconds, max_packets)

    def kernel_drops(self) -> int | None:
        """Datagrams the kernel dropped at this socket because its receive
        buffer was full, from /proc/net/udp; None where that is not available."""
        try:
            with open(self._proc, encoding="ascii") as table:
                for line in table:
                    fields = line.split()
                    if len(fields) >= 13 and fields[9] == str(self._inode):
                        return int(fields[12])
        except OSError:
            pass
        return None

    def close(self) -> None:
        # Once a receive_into of another thread has returned: the descriptor's
        # number must not go to another file while recvmmsg may still use it.
        self._receiver.close()
        self.socket.close()

    def __enter__(self) -> UdpReceiver:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


class UdpSender:
    """Sends packets as UDP datagrams, one each; a packet sink like
    PcapngWriter (write(packets, capture_ns)).

    Paced in real time by the packets' capture times, or at ``rate`` packets
    per second; a rate of 0 sends as fast as the socket takes them.
    """

    #: Datagrams sent between two looks at the clock, when sending at a rate.
    BURST = 64

    def __init__(self, address: tuple[str, int], rate: float | None = None) -> None:
        family, kind, protocol, _, target = socket.getaddrinfo(*address, type=socket.SOCK_DGRAM)[0]
        self.socket = socket.socket(family, kind, protocol)
        self.socket.connect(target)
        self.rate = rate
        self.sent = 0
        self._start: float | None = None
        self._first_ns = 0

    def write(self, packets: list[bytes], capture_ns: list[int] | np.ndarray) -> None:
        times = np.asarray(capture_ns, np.int64)
        if self._start is None:
            self._start = time.monotonic()
            self._first_ns = int(times[0]) if len(times) else 0
        send = self.socket.send
        burst = 1 if self.rate is None else self.BURST
        for at in range(0, len(packets), burst):
            if self.rate != 0:
                due = (int(times[at]) - self._first_ns) / 1e9 if self.rate is None else self.sent / self.rate
                ahead = self._start + due - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)
            for packet in packets[at : at + burst]:
                send(packet)
            self.sent += len(packets[at : at + burst])

    def close(self) -> None:
        self.socket.close()

    def __enter__(self) -> UdpSender:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()
