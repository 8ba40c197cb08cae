#!/usr/bin/env bash
# Runs the whole test suite against the release wheel under every Python 3.12+
# found: the wheel in dist/ (scripts/wheel.sh builds the sdist and, from it,
# the wheel, unless dist/ is current), installed with its test extra into
# .venv/test-<version> (scripts/test_venv.sh: made once, kept while the
# requirements stay the same). Every interpreter runs, even after one has
# failed; the script then names the failing ones and fails. Extra arguments go
# to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh
source scripts/release_tools.sh
source scripts/test_venv.sh

ensure_release_files
# The module has to find pyarrow's Arrow through its own search path.
unset LD_LIBRARY_PATH

# The environments are made side by side (pip works on one core at a time);
# the tests then run under one Python after the other.
pythons=($(find_pythons))
jobs=()
mkdir -p build
for i in "${!pythons[@]}"; do
  test_venv "${pythons[$i]}" >"build/test-venv-$i" &
  jobs+=($!)
done
for i in "${!pythons[@]}"; do
  wait "${jobs[$i]}" || { echo "making the test environment of ${pythons[$i]} failed" >&2; exit 1; }
done

failed=()
for i in "${!pythons[@]}"; do
  venv=$(cat "build/test-venv-$i")
  echo "== tests under $("$venv/bin/python" --version)"
  "$venv/bin/python" -m pytest "$@" || failed+=("$venv")
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "Tests failed in ${failed[*]}" >&2
  exit 1
fi
