#!/usr/bin/env bash
# Reproducible builds: builds the wheel a second time from the sdist in dist/
# (scripts/wheel.sh makes both files unless they are current), under a
# temporary directory of another name and length than the first build's,
# repairs it as wheel.sh does, and compares it with the release wheel
# (scripts/compare_wheels.py): the shared objects must be byte-identical;
# other differences between the two wheels are listed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh
source scripts/release_tools.sh

ensure_release_files
release_tools
work=$(mktemp -d "${TMPDIR:-/tmp}/kvar-stream-second-build-XXXXXXXX")
trap 'rm -rf "$work"' EXIT

echo "== building the wheel again from $(basename dist/*.tar.gz), under $work"
if ! TMPDIR=$work python -m build --wheel --outdir "$work/unrepaired" dist/*.tar.gz >"$work/build.log" 2>&1; then
  tail -n 40 "$work/build.log"
  exit 1
fi
auditwheel repair --exclude 'libarrow.so.*' --exclude 'libarrow_python.so.*' \
  --wheel-dir "$work/dist" "$work"/unrepaired/*.whl >"$work/repair.log" 2>&1 ||
  { cat "$work/repair.log"; exit 1; }
echo "== the release wheel and the second build compared"
python scripts/compare_wheels.py dist/*.whl "$work"/dist/*.whl
