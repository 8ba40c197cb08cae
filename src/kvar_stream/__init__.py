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
- ``kvar_stream.device``: the device library (the C encoder) through ctypes.

The command ``kvar-stream`` (``kvar_stream.cli``) is built on these.
"""

from importlib.metadata import version

from .batch import PacketBatch
from .decoder import DeviceDecoder, Piece
from .mapfile import Duration, MapError, Member, Parameter, ParameterMap, SetSpec, dump_map, load_map
from .summary import Counters, LossReport, SetSummary, SourceSummary, Summary

__version__ = version("kvar_stream_cpp")

__all__ = [
    "Counters", "DeviceDecoder", "Duration", "LossReport", "MapError", "Member", "PacketBatch", "Parameter",
    "ParameterMap", "Piece", "SetSpec", "SetSummary", "SourceSummary", "Summary", "__version__", "dump_map",
    "load_map",
]
