"""Companion package of kvar_stream_cpp: from recorded packet streams to tables.

- ``load_map`` / ``dump_map``: parameter map files (TOML or JSON);
- ``CaptureReader``: UDP payloads of pcap and pcapng files, with their senders;
- ``DeviceDecoder``: packets into one table per parameter set and sender, with
  unwrapped device time, loss report, events and raw columns for what the map
  lacks (on the native engine, ``kvar_stream._engine``);
- ``decode_capture``: all of it over a capture file, into Parquet, Feather or
  CSV files;
- ``Summary``: what a decode found, per source and in total;
- ``simulate``: a capture of a device that streams a map's sets;
- ``UdpReceiver``, ``SerialSource`` and ``LiveSession``: live decoding of a
  UDP port or a COBS-framed byte link into rolling Parquet files;
- ``decode_fleet``: many captures on a Dask cluster, into one dataset;
- ``generate_c`` / ``generate_markdown``: the firmware's C code and Markdown
  tables from a map; ``layout_mismatches``: the announced sets that differ
  from the map's;
- ``kvar_stream.device``: the device library (the C encoder) through ctypes.

The command ``kvar-stream`` (``kvar_stream.cli``) is built on these.
"""

from importlib.metadata import version

from .batch import PacketBatch
from .capture import CaptureError, CaptureReader, PcapngWriter
from .decoder import DeviceDecoder, Piece
from .fleet import FleetResult, decode_fleet
from .framing import CobsDeframer, encode_frames
from .generate import GenerateError, generate_c, generate_markdown, map_hash
from .layouts import layout_mismatches
from .live import LiveSession
from .mapfile import Duration, EventSpec, MapError, Member, Parameter, ParameterMap, SetSpec, dump_map, load_map
from .pipeline import DecodeResult, decode_capture
from .rolling import RollingParquet, recover
from .serial_link import SerialSource
from .simulator import Simulation, simulate
from .summary import Counters, LossReport, SetSummary, SourceSummary, Summary
from .udp import UdpReceiver, UdpSender

__version__ = version("kvar_stream_cpp")

__all__ = [
    "CaptureError", "CaptureReader", "CobsDeframer", "Counters", "DecodeResult", "DeviceDecoder", "Duration",
    "EventSpec", "FleetResult", "GenerateError", "LiveSession", "LossReport", "MapError", "Member", "PacketBatch",
    "Parameter", "ParameterMap", "PcapngWriter", "Piece", "RollingParquet", "SerialSource", "SetSpec",
    "SetSummary", "Simulation", "SourceSummary", "Summary", "UdpReceiver", "UdpSender", "__version__",
    "decode_capture", "decode_fleet", "dump_map", "encode_frames", "generate_c", "generate_markdown",
    "layout_mismatches", "load_map", "map_hash", "recover", "simulate",
]
