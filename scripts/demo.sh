#!/usr/bin/env bash
# Installs the module into a fresh virtual environment (.venv/demo) and runs
# the demo: a simulated device stream decoded into one table per parameter set.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh

python=$(newest_python)
rm -rf .venv/demo
"$python" -m venv .venv/demo
echo "== installing kvar_stream_cpp with $("$python" --version)"
.venv/demo/bin/python -m pip install --quiet .
echo "== demo"
.venv/demo/bin/python examples/demo.py
