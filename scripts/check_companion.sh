#!/usr/bin/env bash
# Checks of the companion package as the release wheels install it (the test
# environment of the newest Python with pyarrow 19 and the module,
# scripts/test_venv.sh; dist/ is built first unless current): mypy and pyright
# (pinned in .venv/lint) on the installed package and on a typed user script,
# so that the module's stub package is found and accepted; then tshark (Debian's, scripts/system_packages.sh)
# reading a capture that kvar-stream simulate wrote.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh
source scripts/release_tools.sh
source scripts/test_venv.sh
source scripts/lint_tools.sh

bash scripts/system_packages.sh capture
ensure_release_files
venv=$(test_venv "$(newest_python)" "$PYARROW_MODULE")
lint_tools

echo "== mypy and pyright: the installed package and a typed user script"
installed=$("$venv/bin/python" -c 'import kvar_stream, os; print(os.path.dirname(kvar_stream.__file__))')
mypy --config-file pyproject.toml --python-executable "$venv/bin/python" -p kvar_stream
mypy --config-file pyproject.toml --python-executable "$venv/bin/python" examples/typed_script.py
pyright --pythonpath "$venv/bin/python" "$installed" examples/typed_script.py

echo "== tshark reads a simulated capture"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$venv/bin/kvar-stream" simulate --map examples/vehicle.toml --output "$work/vehicle.pcapng" --duration 2s
packets=$(tshark -r "$work/vehicle.pcapng" -Y udp -T fields -e frame.number | wc -l)
echo "tshark read $packets UDP packets"
[ "$packets" -gt 0 ]
"$venv/bin/python" -m pytest -q tests/test_recording.py -k tshark -rs
