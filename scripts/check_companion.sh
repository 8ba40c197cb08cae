#!/usr/bin/env bash
# Checks of the companion package against the wheel that scripts/test.sh
# installed into .venv/test-<newest>: mypy and pyright on the package and on a
# typed user script (so the module's stub package is found and accepted), and
# tshark reading a capture that kvar-stream simulate wrote.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh

version=$("$(newest_python)" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
venv=.venv/test-$version
"$venv/bin/python" -m pip install --quiet mypy pyright

echo "== mypy and pyright: the package and a typed user script"
installed=$("$venv/bin/python" -c 'import kvar_stream, os; print(os.path.dirname(kvar_stream.__file__))')
"$venv/bin/mypy" --config-file pyproject.toml -p kvar_stream
"$venv/bin/mypy" --config-file pyproject.toml examples/typed_script.py
"$venv/bin/pyright" --pythonpath "$venv/bin/python" "$installed" examples/typed_script.py

echo "== tshark reads a simulated capture"
if ! command -v tshark >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends tshark >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$venv/bin/kvar-stream" simulate --map examples/vehicle.toml --output "$work/vehicle.pcapng" --duration 2s
packets=$(tshark -r "$work/vehicle.pcapng" -Y udp -T fields -e frame.number | wc -l)
echo "tshark read $packets UDP packets"
[ "$packets" -gt 0 ]
"$venv/bin/python" -m pytest -q tests/test_recording.py -k tshark -rs
