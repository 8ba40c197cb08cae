"""Memory of the module's decoding, measured in a process of its own and
printed as JSON for benchmarks/decode.py.

  memory.py peak PACKETS     one-shot decode: the resident-set growth at its
                             peak, against the bytes of the tables it returned
  memory.py stream PACKETS   a flush every 100,000 packets: resident set size
                             at checkpoints up to PACKETS packets
"""

import gc
import json
import sys

from decoders import BATCH, module
from streams import announced_processor, data_packets, layouts

import kvar_stream_cpp as kvar

FLUSH_EVERY = 100_000
CHECKPOINTS = {1_000_000, 2_000_000, 5_000_000, 10_000_000}


def status(field):
    """A size from /proc/self/status, in bytes."""
    with open("/proc/self/status") as lines:
        for line in lines:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def peak(count):
    sets = layouts(4)
    packets = data_packets(sets, count)
    gc.collect()
    before = status("VmRSS")
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")  # restart the high-water mark from the current size
    tables, _, _ = module(kvar, sets, packets)
    return {"grown": status("VmHWM") - before, "tables": sum(t.nbytes for t in tables.values())}


def stream(count):
    sets = layouts(4)
    packets = data_packets(sets, FLUSH_EVERY)
    batches = [packets[start : start + BATCH] for start in range(0, len(packets), BATCH)]
    processor = announced_processor(kvar, sets)
    resident, decoded = {}, 0
    while decoded < count:
        for batch in batches:
            processor.process_packets(batch)
        for layout in sets:
            processor.get_parameter_set(layout.identifier).flush_to_arrow_table()
        decoded += FLUSH_EVERY
        if decoded in CHECKPOINTS or decoded >= count:
            resident[decoded] = status("VmRSS")
    return resident


if __name__ == "__main__":
    mode, count = sys.argv[1], int(sys.argv[2])
    print(json.dumps({"peak": peak, "stream": stream}[mode](count)))
