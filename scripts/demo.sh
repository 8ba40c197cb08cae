#!/usr/bin/env bash
# Installs the module into a fresh virtual environment (.venv/demo) and runs
# the demo in build/demo: a simulated device's capture, what it holds, its
# decoded tables and a plot of three parameters.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh

python=$(newest_python)
rm -rf .venv/demo build/demo
"$python" -m venv .venv/demo
echo "== installing kvar_stream_cpp with $("$python" --version)"
.venv/demo/bin/python -m pip install --quiet ".[plot]"
mkdir -p build/demo
cd build/demo
run() { echo; echo "\$ $*"; "$@"; }
export PATH="$PWD/../../.venv/demo/bin:$PATH"
run kvar-stream simulate --map ../../examples/vehicle.toml --output vehicle.pcapng --duration 30s \
  --loss 0.01 --reorder 0.01 --reset-at 20s --events 5s
run kvar-stream info vehicle.pcapng --map ../../examples/vehicle.toml
run kvar-stream decode vehicle.pcapng --map ../../examples/vehicle.toml --output decoded --physical
run kvar-stream plot decoded --parameter rpm --parameter coolant --parameter accel --output vehicle.png
echo
echo "files in build/demo: vehicle.pcapng, decoded/, vehicle.png"
