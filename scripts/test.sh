#!/usr/bin/env bash
# Builds the release files (scripts/wheel.sh: the sdist and, from it, the
# repaired abi3 wheel) and runs the whole test suite against that wheel under
# every Python 3.12+ found, each in a fresh virtual environment under .venv/.
# Every interpreter runs, even after one has failed; the script then names the
# failing ones and fails. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh

bash scripts/wheel.sh
wheel=$(ls dist/kvar_stream_cpp-*-cp312-abi3-*.whl)
# The module has to find pyarrow's Arrow through its own search path.
unset LD_LIBRARY_PATH

failed=()
for python in $(find_pythons); do
  version=$("$python" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
  venv=.venv/test-$version
  rm -rf "$venv"
  "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet "$wheel[test]"
  echo "== tests under Python $version"
  "$venv/bin/python" -m pytest "$@" || failed+=("$version")
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "Tests failed under Python ${failed[*]}" >&2
  exit 1
fi
