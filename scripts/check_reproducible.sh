#!/usr/bin/env bash
# Reproducible builds: builds each distribution's wheel a second time from its
# sdist in dist/ (scripts/wheel.sh makes the files unless they are current),
# under a temporary directory of another name and length than the first
# build's, repairs it as wheel.sh does, and compares it with the release wheel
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

# Both builds side by side, each on one core.
sdists=(dist/*.tar.gz)
jobs=()
for sdist in "${sdists[@]}"; do
  name=$(basename "$sdist" .tar.gz)
  echo "== building the wheel again from $name.tar.gz, under $work"
  TMPDIR=$work CMAKE_BUILD_PARALLEL_LEVEL=1 python -m build --wheel --outdir "$work/$name/unrepaired" "$sdist" \
    >"$work/$name.log" 2>&1 &
  jobs+=($!)
done
status=0
for i in "${!sdists[@]}"; do
  name=$(basename "${sdists[$i]}" .tar.gz)
  wait "${jobs[$i]}" || { tail -n 40 "$work/$name.log"; status=1; }
done
[ "$status" -eq 0 ] || exit 1

for sdist in "${sdists[@]}"; do
  name=$(basename "$sdist" .tar.gz)
  repair_wheel "$work/$name"/unrepaired/*.whl "$work/$name/dist" >"$work/$name-repair.log" 2>&1 ||
    { cat "$work/$name-repair.log"; exit 1; }
  echo "== $name: the release wheel and the second build compared"
  python scripts/compare_wheels.py "dist/$name"-*.whl "$work/$name"/dist/*.whl || status=1
done
exit "$status"
