#!/usr/bin/env bash
# Builds the decoding core's test program (tests/core/core_test.cpp: C++ over
# Arrow, no Python in the process) and runs it. The build takes Arrow's headers
# and libraries from a pyarrow wheel in its own virtual environment
# (.venv/core), as the module's build does.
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

echo "== building the core's test program"
cmake -S . -B build/core -DCMAKE_BUILD_TYPE=Release -DKVAR_STREAM_CORE_TEST=ON \
  -DKVAR_STREAM_WERROR=ON -DPython_EXECUTABLE="$PWD/$venv/bin/python" >/dev/null
cmake --build build/core --target core_test -j 2 >/dev/null
echo "== the core's test program"
# The lines every new slot prints are not the test's output.
build/core/core_test | grep -v -e "^New FixedSizeParameter: " -e "^Type descriptor: "
