#!/usr/bin/env bash
# Live links and fleets, against the tools' release wheel in the test
# environment of the newest Python beside the newest pyarrow
# (scripts/test_venv.sh; its test extra brings Dask; dist/ is built first
# unless current): the example firmware's COBS stream decoded
# by kvar-stream serial as docs/firmware.md shows, then a short run of
# benchmarks/live_and_fleet.py, whose figures go to the log (nothing is
# asserted about them: this machine's load moves them).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh
source scripts/release_tools.sh
source scripts/test_venv.sh

ensure_release_files
venv=$(test_venv "$(newest_python)" "$PYARROW_NEWEST")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== the example firmware's serial stream, decoded by kvar-stream serial"
library=src/embedded_kvar_stream
cc -std=c11 -Wall -Wextra -Werror -I"$library" examples/firmware/device.c examples/firmware/telemetry.c \
  examples/firmware/host.c examples/firmware/cobs.c "$library/stream_packet.c" "$library/stream_parameter_set.c" \
  -o "$work/device"
"$work/device" >"$work/packets.cobs" 2>/dev/null
"$venv/bin/kvar-stream" serial "$work/packets.cobs" --map examples/firmware/motor.toml -o "$work/decoded" --quiet
"$venv/bin/python" -c '
import sys, pyarrow.parquet as pq
rows = pq.read_table(sys.argv[1]).num_rows
print(f"{rows} rows of the motor set")
# Every 50 ms of the 3 s run, the first at once after init.
assert rows == 60, rows' "$work/decoded/motor"

echo "== benchmark: live UDP on loopback, fleet decoding on Dask (short run)"
"$venv/bin/python" benchmarks/live_and_fleet.py --quick
