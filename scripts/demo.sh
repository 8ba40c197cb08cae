#!/usr/bin/env bash
# Installs the tools (kvar-stream) into a fresh virtual environment
# (.venv/demo), with what the README's steps use (matplotlib, pandas, polars,
# DuckDB), and runs the demo in build/demo: the example map, a simulated device's capture, what it
# holds, its decoded tables read back, and a plot of three parameters. The
# build/demo of an earlier run, with whatever was added to it, is kept under
# another name.
set -euo pipefail

# fresh_demo_directory: an empty build/demo; one there already is renamed
# build/demo.<time> (build/demo.<time>.<n> where that is taken).
fresh_demo_directory() {
  if [ -e build/demo ]; then
    local stamp kept number=2
    stamp=$(date +%Y%m%dT%H%M%S)
    kept=build/demo.$stamp
    while [ -e "$kept" ]; do
      kept=build/demo.$stamp.$number
      number=$((number + 1))
    done
    mv build/demo "$kept"
    echo "== the earlier build/demo, with what was added to it, is now $kept"
  fi
  mkdir -p build/demo
}

main() {
  cd "$(dirname "$0")/.."
  source scripts/pythons.sh

  python=$(newest_python)
  rm -rf .venv/demo
  "$python" -m venv .venv/demo
  echo "== installing kvar-stream with $("$python" --version)"
  .venv/demo/bin/python -m pip install --quiet ".[plot]" pandas polars duckdb
  fresh_demo_directory
  cd build/demo
  run() { echo; echo "\$ $*"; "$@"; }
  export PATH="$PWD/../../.venv/demo/bin:$PATH"
  run kvar-stream example-map
  run kvar-stream simulate --map vehicle.toml --output vehicle.pcapng --duration 30s \
    --loss 0.01 --reorder 0.01 --reset-at 20s --events 5s
  run kvar-stream info vehicle.pcapng --map vehicle.toml
  run kvar-stream decode vehicle.pcapng --map vehicle.toml --output decoded --physical
  # The README's reading snippet, left in build/demo to try more.
  cat >read.py <<'PYTHON'
import duckdb, pandas as pd, polars as pl

imu = pd.read_parquet("decoded/imu.parquet")
print(imu[["__time", "accel_x"]].head(3))
print(pl.read_parquet("decoded/imu.parquet").select("__time", "accel_x").tail(3))
print(duckdb.sql("select avg(accel_x), max(__sequence) from 'decoded/imu.parquet'"))
PYTHON
  run python read.py
  run kvar-stream plot decoded --parameter rpm --parameter coolant --parameter accel --output vehicle.png
  cat <<'TEXT'

files in build/demo: vehicle.toml, vehicle.pcapng, decoded/, read.py, vehicle.png
kvar-stream and these libraries are installed in .venv/demo; to go on in your shell:
    source .venv/demo/bin/activate
    cd build/demo
TEXT
}

# Sourced (as the tests do), it only defines its functions.
if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  main "$@"
fi
