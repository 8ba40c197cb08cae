#!/usr/bin/env bash
# Builds the decoding core's test program (tests/core/core_test.cpp: C++ over
# Arrow, no Python in the process) and runs it. The build takes Arrow's headers
# and libraries from a pyarrow wheel in its own virtual environment
# (.venv/core), as the module's build does. Arguments are extra CMake options
# (for example -DKVAR_STREAM_PORTABLE_POOL=ON); each set of them gets a build
# directory of its own, so that no option lingers in another build's cache.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh

python=$(newest_python)
venv=.venv/core
if [ ! -x "$venv/bin/python" ]; then
  "$python" -m venv "$venv"
fi
"$venv/bin/python" -m pip install --quiet nanobind==2.12.0 'pyarrow>=19,<20'
command -v cmake >/dev/null || "$venv/bin/python" -m pip install --quiet 'cmake>=3.26'
export PATH="$PWD/$venv/bin:$PATH"

mkdir -p build
build=build/core
for option in "$@"; do
  build+="-$(printf '%s' "${option#-D}" | tr -c 'A-Za-z0-9_.=' '_')"
done
echo "== building the core's test program${*:+ with $*} in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKVAR_STREAM_CORE_TEST=ON \
  -DKVAR_STREAM_WERROR=ON -DPython_EXECUTABLE="$PWD/$venv/bin/python" "$@" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
# An option that this checkout's CMakeLists.txt does not know is not an error
# to CMake, but this run then tests nothing more than the plain one.
grep -A 3 "Manually-specified variables were not used" "$build.configure.log" || true
cmake --build "$build" --target core_test -j 2 >/dev/null
echo "== the core's test program${*:+ ($*)}"
# The lines every new slot prints are not the test's output.
"$build/core_test" | grep -v -e "^New FixedSizeParameter: " -e "^Type descriptor: "
