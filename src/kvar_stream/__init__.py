"""Companion package of kvar_stream_cpp: from recorded packet streams to tables.

- ``load_map`` / ``dump_map``: parameter map files (TOML or JSON);
- ``CaptureReader``: UDP payloads of pcap and pcapng files, with their
  capture times and senders; ``PcapngWriter`` records packets as a capture;
- ``Decoder``: batches of packets into one table per parameter set, with
  unwrapped device time, loss report, events and raw columns for what the map
  lacks;
- ``decode_capture``: all of it over a capture file, into Parquet, Feather or
  CSV files;
- ``simulate``: a capture of a device that streams a map's sets;
- ``UdpReceiver``, ``SerialSource`` and ``LiveDecoder``: live decoding of a
  UDP port or a COBS-framed byte link into rolling Parquet files;
- ``decode_fleet``: many captures on a Dask cluster, into one dataset;
- ``kvar_stream.device``: the device library (the C encoder) through ctypes.

The command ``kvar-stream`` (``kvar_stream.cli``) is built on these.
"""

from importlib.metadata import version

from .batch import PacketBatch
from .capture import CaptureError, CaptureReader
from .decoder import Decoder, SetTable
from .fleet import FleetResult, decode_fleet
from .framing import CobsDeframer, CobsFile, encode_frames
from .live import LiveDecoder
from .mapfile import Duration, MapError, Member, Parameter, ParameterMap, SetSpec, dump_map, load_map
from .pipeline import DecodeResult, decode_capture
from .recording import PcapngWriter
from .rolling import RollingParquet
from .serial_link import SerialSource
from .simulator import Simulation, simulate
from .timebase import LossReport, SetTimeline
from .udp import UdpReceiver, UdpSender

__version__ = version("kvar_stream_cpp")

__all__ = [
    "CaptureError", "CaptureReader", "CobsDeframer", "CobsFile", "DecodeResult", "Decoder", "Duration",
    "FleetResult", "LiveDecoder", "LossReport", "MapError", "Member", "PacketBatch", "Parameter", "ParameterMap",
    "PcapngWriter", "RollingParquet", "SerialSource", "SetSpec", "SetTable", "SetTimeline", "Simulation",
    "UdpReceiver", "UdpSender", "__version__", "decode_capture", "decode_fleet", "dump_map", "encode_frames",
    "load_map", "simulate",
]
