"""The kvar-stream tools: from recorded packet streams to Arrow tables.

- ``load_map`` / ``dump_map``: parameter map files (TOML or JSON);
- ``CaptureReader``: UDP payloads of pcap and pcapng files, with their
  capture times and senders; ``PcapngWriter`` records packets as a capture;
- ``Table``: the engine's finished tables, which pyarrow, polars, DuckDB and
  any Arrow consumer take without a copy (``to_pyarrow()`` for pyarrow);
- ``DeviceDecoder``: packets into one table per parameter set and sender, with
  unwrapped device time, loss report, events and raw columns for what the map
  lacks (on the native engine, ``kvar_stream._engine``);
- ``decode_capture``: all of it over a capture file, into Parquet, Feather or
  CSV files;
- ``Summary``: what a decode found, per source and in total;
- ``align``: each device's sets side by side on one time base (a grid of
  device time or one set's rows), from a decoded directory or tables;
  ``column_catalogue``: units, scales and methods by set and column, as a
  table (written beside decoded and aligned files);
- ``simulate``: a capture of a device that streams a map's sets;
- ``UdpReceiver``, ``SerialSource`` and ``LiveSession``: live decoding of a
  UDP port or a COBS-framed byte link into rolling Parquet files, durable
  within a second (``read_live`` reads a set as far as it is on disk,
  ``recover`` completes what a killed session left);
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

if TYPE_CHECKING:
    from ._engine import Table
    from .alignment import AlignError, align
    from .batch import PacketBatch
    from .capture import CaptureError, CaptureReader
    from .catalogue import column_catalogue
    from .decoder import DeviceDecoder, Piece
    from .fleet import FleetResult, decode_fleet
    from .framing import CobsDeframer, CobsFile, encode_frames
    from .generate import GenerateError, generate_c, generate_markdown, map_hash
    from .layouts import layout_mismatches
    from .live import LiveSession
    from .mapfile import Duration, EventSpec, MapError, Member, Parameter, ParameterMap, SetSpec, dump_map, load_map
    from .pipeline import DecodeOptions, DecodeResult, decode_capture
    from .recording import PcapngWriter
    from .recovery import Recovery, recover
    from .rolling import RollingParquet, read_live
    from .serial_link import SerialSource
    from .simulator import Simulation, simulate
    from .summary import Counters, LossReport, SetSummary, SourceSummary, Summary
    from .udp import UdpReceiver, UdpSender

    __version__: str

_HOMES = {
    "alignment": ["AlignError", "align"],
    "batch": ["PacketBatch"],
    "capture": ["CaptureError", "CaptureReader"],
    "catalogue": ["column_catalogue"],
    "decoder": ["DeviceDecoder", "Piece"],
    "fleet": ["FleetResult", "decode_fleet"],
    "framing": ["CobsDeframer", "CobsFile", "encode_frames"],
    "generate": ["GenerateError", "generate_c", "generate_markdown", "map_hash"],
    "layouts": ["layout_mismatches"],
    "live": ["LiveSession"],
    "mapfile": [
        "Duration",
        "EventSpec",
        "MapError",
        "Member",
        "Parameter",
        "ParameterMap",
        "SetSpec",
        "dump_map",
        "load_map",
    ],
    "pipeline": ["DecodeOptions", "DecodeResult", "decode_capture"],
    "recording": ["PcapngWriter"],
    "recovery": ["Recovery", "recover"],
    "rolling": ["RollingParquet", "read_live"],
    "serial_link": ["SerialSource"],
    "simulator": ["Simulation", "simulate"],
    "summary": ["Counters", "LossReport", "SetSummary", "SourceSummary", "Summary"],
    "udp": ["UdpReceiver", "UdpSender"],
    "_engine": ["Table"],
}
_MODULE_OF = {name: module for module, names in _HOMES.items() for name in names}

__all__ = [
    "AlignError",
    "CaptureError",
    "CaptureReader",
    "CobsDeframer",
    "CobsFile",
    "Counters",
    "DecodeOptions",
    "DecodeResult",
    "DeviceDecoder",
    "Duration",
    "EventSpec",
    "FleetResult",
    "GenerateError",
    "LiveSession",
    "LossReport",
    "MapError",
    "Member",
    "PacketBatch",
    "Parameter",
    "ParameterMap",
    "PcapngWriter",
    "Piece",
    "Recovery",
    "RollingParquet",
    "SerialSource",
    "SetSpec",
    "SetSummary",
    "Simulation",
    "SourceSummary",
    "Summary",
    "Table",
    "UdpReceiver",
    "UdpSender",
    "__version__",
    "align",
    "column_catalogue",
    "decode_capture",
    "decode_fleet",
    "dump_map",
    "encode_frames",
    "generate_c",
    "generate_markdown",
    "layout_mismatches",
    "load_map",
    "map_hash",
    "read_live",
    "recover",
    "simulate",
]


def __getattr__(name: str) -> Any:
    if name == "__version__":
        from importlib.metadata import version

        value: Any = version("kvar-stream")
    elif name in _MODULE_OF:
        value = getattr(importlib.import_module(f".{_MODULE_OF[name]}", __name__), name)
    else:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted({*globals(), *__all__})
