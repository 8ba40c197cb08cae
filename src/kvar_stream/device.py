"""ctypes view of the device-side protocol library that the engine exports.

The shared object of the engine, kvar_stream._engine, also carries the plain
C functions that firmware compiles to create and parse packets. This module
declares their records and signatures, so that Python code (the simulator,
tests, scripts) can drive the very encoder the devices run:

    with DeviceParameterSet(2) as engine:
        engine.add(10, 2)                       # parameter 10, 2 bytes
        engine.add(11, 4)
        engine.set_value(10, struct.pack("<H", 800))
        engine.set_value(11, struct.pack("<f", 21.5))
        announce = engine.identifier_packet(timestamp=0)
        sample = engine.data_packet(timestamp=0)

``lib`` is the shared object itself, with argument and result types set for
each of its twelve functions; the records mirror the C structs field by field.
"""

from __future__ import annotations

import ctypes
from collections.abc import Callable
from ctypes import POINTER, c_int, c_size_t, c_uint8, c_uint16, c_uint32
from typing import Any, NamedTuple

from . import _engine


class FixedSizeParameter(ctypes.Structure):
    _fields_ = [("index", c_uint32), ("size", c_uint16), ("data", POINTER(c_uint8))]


class ParameterSet(ctypes.Structure):
    _fields_ = [
        ("parameters", POINTER(FixedSizeParameter)),
        ("parameter_count", c_size_t),
        ("parameter_count_max", c_size_t),
        ("parameter_set_identifier", c_uint16),
        ("payload_size", c_uint16),
        ("definition_identifier", c_uint16),
        ("last_header_transmission_timestamp", c_uint32),
        ("last_data_transmission_timestamp", c_uint32),
        ("last_transmission_sequence_number", c_uint16),
    ]


class Event(ctypes.Structure):
    _fields_ = [
        ("event_id", c_uint16),
        ("event_sequence", c_uint16),
        ("timestamp", c_uint32),
        ("event_data", POINTER(c_uint8)),
        ("event_size", c_uint16),
    ]


# stream_packet_status_t
PACKET_SUCCESS = 0
PACKET_ERROR_INVALID = -1
PACKET_ERROR_BADSIZE = -2
PACKET_ERROR_BADTYPE = -3
PACKET_ERROR_BADHASH = -4
PACKET_ERROR_NODATA = -5
PACKET_ERROR_OVERFLOW = -6
PACKET_ERROR_INTERNAL = -7
PACKET_ERROR_NOMEM = -8

# stream_parameter_set_status_t
PARAM_SET_SUCCESS = 0
PARAM_SET_ERROR_NOMEM = -1
PARAM_SET_ERROR_FULL = -2
PARAM_SET_ERROR_DUPLICATE = -3
PARAM_SET_ERROR_NOTFOUND = -4
PARAM_SET_ERROR_INVALID = -5
PARAM_SET_ERROR_INTERNAL = -6

# stream_packet_type_t
PACKET_TYPE_INVALID = 0
PACKET_TYPE_IDENTIFIER = 1
PACKET_TYPE_DATA = 2
PACKET_TYPE_EVENT = 11

lib = ctypes.CDLL(_engine.__file__)

_SET = POINTER(ParameterSet)
_BUFFER = POINTER(c_uint8)
_signatures = {
    "stream_parameter_set_create": (_SET, [c_size_t]),
    "stream_parameter_set_destroy": (None, [_SET]),
    "stream_parameter_set_add": (c_int, [_SET, FixedSizeParameter]),
    "stream_parameter_set_remove_by_index": (c_int, [_SET, c_uint32]),
    "parameter_set_clear": (c_int, [_SET]),
    "parameter_set_recalculate_hash": (c_int, [_SET]),
    "stream_packet_create_identifier": (c_int, [_SET, _BUFFER, c_size_t, c_uint32, c_uint32]),
    "stream_packet_parse_identifier": (_SET, [_BUFFER, c_size_t]),
    "stream_packet_create_data": (c_int, [_SET, _BUFFER, c_size_t, c_uint32, c_uint32]),
    "stream_packet_parse_data": (c_int, [_BUFFER, c_size_t, _SET]),
    "stream_packet_create_event": (c_int, [_BUFFER, c_size_t, Event]),
    "stream_packet_parse_event": (c_int, [_BUFFER, c_size_t, POINTER(Event)]),
}
for _name, (_result, _arguments) in _signatures.items():
    _function = getattr(lib, _name)
    _function.restype = _result
    _function.argtypes = _arguments


def buffer(size_or_bytes: int | bytes) -> Any:
    """A writable ctypes byte array of the given size or holding the given bytes."""
    if isinstance(size_or_bytes, int):
        return (c_uint8 * size_or_bytes)()
    return (c_uint8 * len(size_or_bytes)).from_buffer_copy(size_or_bytes)


class DeviceParameterSet:
    """A parameter set as a device keeps it: each parameter backed by its own
    value buffer, released with the set."""

    def __init__(self, capacity: int) -> None:
        self.record: Any = lib.stream_parameter_set_create(capacity)
        if not self.record:
            raise MemoryError("stream_parameter_set_create failed")
        self.values: dict[int, Any] = {}

    def add(self, index: int, size: int) -> None:
        """Appends parameter index with a value buffer of size bytes."""
        value = buffer(size)
        status = lib.stream_parameter_set_add(self.record, FixedSizeParameter(index, size, ctypes.cast(value, _BUFFER)))
        if status != PARAM_SET_SUCCESS:
            raise ValueError(f"stream_parameter_set_add({index}) returned {status}")
        self.values[index] = value

    def set_value(self, index: int, raw: bytes) -> None:
        """Copies raw into the value buffer of parameter index."""
        ctypes.memmove(self.values[index], raw, len(raw))

    @property
    def identifier(self) -> int:
        """The set's identifier, the CRC-16 of its parameter indices."""
        return self.record.contents.parameter_set_identifier

    def identifier_packet(self, timestamp: int, interval: int = 0) -> bytes | None:
        """The identifier packet, or None while the interval has not elapsed."""
        size = 8 + 6 * self.record.contents.parameter_count
        return self._create(lib.stream_packet_create_identifier, size, timestamp, interval)

    def data_packet(self, timestamp: int, interval: int = 0) -> bytes | None:
        """A data packet of the current values, or None while not due."""
        size = 10 + self.record.contents.payload_size
        return self._create(lib.stream_packet_create_data, size, timestamp, interval)

    def _create(self, encoder: Callable[..., int], size: int, timestamp: int, interval: int) -> bytes | None:
        out = buffer(size)
        return _packet(out, encoder(self.record, out, size, timestamp, interval), encoder.__name__)

    def close(self) -> None:
        """Releases the set record (the value buffers go with this object)."""
        lib.stream_parameter_set_destroy(self.record)
        self.record = None

    def __enter__(self) -> DeviceParameterSet:
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


def event_packet(event_id: int, sequence: int, timestamp: int, payload: bytes) -> bytes:
    """An event packet made by stream_packet_create_event."""
    data = buffer(payload or b"\0")
    out = buffer(10 + len(payload))
    event = Event(event_id, sequence, timestamp, ctypes.cast(data, _BUFFER), len(payload))
    packet = _packet(out, lib.stream_packet_create_event(out, len(out), event), "stream_packet_create_event")
    assert packet is not None  # events are not paced
    return packet


class DecodedEvent(NamedTuple):
    event_id: int
    sequence: int
    timestamp: int
    payload: bytes


def parse_event(packet: bytes) -> DecodedEvent | None:
    """The fields of an event packet as stream_packet_parse_event reads them,
    or None for a packet it refuses."""
    event = Event()
    data = buffer(packet or b"\0")
    if lib.stream_packet_parse_event(data, len(packet), ctypes.byref(event)) != PACKET_SUCCESS:
        return None
    return DecodedEvent(
        event.event_id, event.event_sequence, event.timestamp, ctypes.string_at(event.event_data, event.event_size)
    )


def _packet(out: Any, written: int, function: str) -> bytes | None:
    if written < 0:
        raise ValueError(f"{function} returned {written}")
    return bytes(out[:written]) if written else None
