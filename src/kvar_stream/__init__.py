"""Companion package of kvar_stream_cpp: from recorded packet streams to tables.

- ``load_map`` / ``dump_map``: parameter map files (TOML or JSON);
- ``CaptureReader``: UDP payloads of pcap and pcapng files, in batches;
- ``Decoder``: batches of packets into one table per parameter set, with
  unwrapped device time, loss report, events and raw columns for what the map
  lacks;
- ``decode_capture``: all of it over a capture file, into Parquet, Feather or
  CSV files;
- ``simulate``: a capture of a device that streams a map's sets;
- ``UdpReceiver``, ``SerialSource`` and ``LiveDecoder``: live decoding of a
  UDP port or a COBS-framed byte link into rolling Parquet files;
- ``decode_fleet``: many captures on a Dask cluster, into one dataset;
- ``generate_c`` / ``generate_markdown``: the firmware's C code and Markdown
  tables from a map; ``layout_mismatches``: the announced sets that differ
  from the map's;
- ``kvar_stream.device``: the device library (the C encoder) through ctypes.

The command ``kvar-stream`` (``kvar_stream.cli``) is built on these.
"""

# The names below are imported when first used, so that importing a part of
# the package (the command, for its --help) does not load pyarrow and numpy.

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

from ._requirements import require_pyarrow

# Before any part of the package loads a native module: with another pyarrow
# release, they fail with a loader error that does not say which one they need.
require_pyarrow()

if TYPE_CHECKING:
    from .batch import PacketBatch
    from .capture import CaptureError, CaptureReader, PcapngWriter
    from .decoder import Decoder, SetTable
    from .fleet import FleetResult, decode_fleet
    from .framing import CobsDeframer, encode_frames
    from .generate import GenerateError, generate_c, generate_markdown, map_hash
    from .layouts import layout_mismatches
    from .live import LiveDecoder
    from .mapfile import Duration, EventSpec, MapError, Member, Parameter, ParameterMap, SetSpec, dump_map, load_map
    from .pipeline import DecodeResult, decode_capture
    from .rolling import RollingParquet
    from .serial_link import SerialSource
    from .simulator import Simulation, simulate
    from .timebase import LossReport, SetTimeline
    from .udp import UdpReceiver, UdpSender

    __version__: str

_HOMES = {
    "batch": ["PacketBatch"],
    "capture": ["CaptureError", "CaptureReader", "PcapngWriter"],
    "decoder": ["Decoder", "SetTable"],
    "fleet": ["FleetResult", "decode_fleet"],
    "framing": ["CobsDeframer", "encode_frames"],
    "generate": ["GenerateError", "generate_c", "generate_markdown", "map_hash"],
    "layouts": ["layout_mismatches"],
    "live": ["LiveDecoder"],
    "mapfile": ["Duration", "EventSpec", "MapError", "Member", "Parameter", "ParameterMap", "SetSpec", "dump_map",
                "load_map"],
    "pipeline": ["DecodeResult", "decode_capture"],
    "rolling": ["RollingParquet"],
    "serial_link": ["SerialSource"],
    "simulator": ["Simulation", "simulate"],
    "timebase": ["LossReport", "SetTimeline"],
    "udp": ["UdpReceiver", "UdpSender"],
}
_MODULE_OF = {name: module for module, names in _HOMES.items() for name in names}

__all__ = [
    "CaptureError", "CaptureReader", "CobsDeframer", "DecodeResult", "Decoder", "Duration", "EventSpec",
    "FleetResult", "GenerateError", "LiveDecoder", "LossReport", "MapError", "Member", "PacketBatch", "Parameter",
    "ParameterMap", "PcapngWriter", "RollingParquet", "SerialSource", "SetSpec", "SetTable", "SetTimeline",
    "Simulation", "UdpReceiver", "UdpSender", "__version__", "decode_capture", "decode_fleet", "dump_map",
    "encode_frames", "generate_c", "generate_markdown", "layout_mismatches", "load_map", "map_hash", "simulate",
]


def __getattr__(name: str) -> Any:
    if name == "__version__":
        from importlib.metadata import version

        value: Any = version("kvar_stream_cpp")
    elif name in _MODULE_OF:
        value = getattr(importlib.import_module(f".{_MODULE_OF[name]}", __name__), name)
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__})
