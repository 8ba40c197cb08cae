"""ctypes view of the device-side protocol library that kvar_stream_cpp exports.

The shared object of the Python module also carries the plain C functions that
firmware uses to create and parse packets; this file declares their records and
signatures so that Python code (tests, simulators, this project's demo) can
drive the very encoder the devices run.
"""

import ctypes
from ctypes import POINTER, c_int, c_size_t, c_uint8, c_uint16, c_uint32

import kvar_stream_cpp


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

lib = ctypes.CDLL(kvar_stream_cpp.__file__)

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


def buffer(size_or_bytes):
    """A writable byte buffer of the given size or holding the given bytes."""
    if isinstance(size_or_bytes, int):
        return (c_uint8 * size_or_bytes)()
    return (c_uint8 * len(size_or_bytes)).from_buffer_copy(size_or_bytes)


class DeviceParameterSet:
    """A parameter set as a device keeps it: each parameter backed by its own
    value buffer, released with the set."""

    def __init__(self, capacity):
        self.record = lib.stream_parameter_set_create(capacity)
        if not self.record:
            raise MemoryError("stream_parameter_set_create failed")
        self.values = {}

    def add(self, index, size):
        value = buffer(size)
        status = lib.stream_parameter_set_add(
            self.record, FixedSizeParameter(index, size, ctypes.cast(value, _BUFFER))
        )
        if status != PARAM_SET_SUCCESS:
            raise ValueError(f"stream_parameter_set_add({index}) returned {status}")
        self.values[index] = value

    def set_value(self, index, raw):
        ctypes.memmove(self.values[index], raw, len(raw))

    @property
    def identifier(self):
        return self.record.contents.parameter_set_identifier

    def identifier_packet(self, timestamp, interval=0):
        """The identifier packet, or None while the interval has not elapsed."""
        size = 8 + 6 * self.record.contents.parameter_count
        return self._create(lib.stream_packet_create_identifier, size, timestamp, interval)

    def data_packet(self, timestamp, interval=0):
        """A data packet of the current values, or None while not due."""
        size = 10 + self.record.contents.payload_size
        return self._create(lib.stream_packet_create_data, size, timestamp, interval)

    def _create(self, encoder, size, timestamp, interval):
        out = buffer(size)
        return _packet(out, encoder(self.record, out, size, timestamp, interval), encoder.__name__)

    def close(self):
        lib.stream_parameter_set_destroy(self.record)
        self.record = None

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.close()


def event_packet(event_id, sequence, timestamp, payload):
    data = buffer(payload or b"\0")
    out = buffer(10 + len(payload))
    event = Event(event_id, sequence, timestamp, ctypes.cast(data, _BUFFER), len(payload))
    return _packet(out, lib.stream_packet_create_event(out, len(out), event), "stream_packet_create_event")


def _packet(out, written, function):
    if written < 0:
        raise ValueError(f"{function} returned {written}")
    return bytes(out[:written]) if written else None
