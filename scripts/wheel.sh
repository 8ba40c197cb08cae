#!/usr/bin/env bash
# Builds the release files of both distributions into dist/, each as pip would
# build it on a user's machine: the sdist, then the abi3 wheel from that sdist
# in a fresh build environment, repaired by auditwheel.
#  - the tools, kvar-stream (the kvar_stream package, its engine and the
#    command), from the repository's pyproject.toml: the engine links no Arrow
#    library, so its wheel gets the oldest manylinux tag that its symbol
#    versions allow;
#  - the module, kvar_stream_cpp, from the tree that scripts/module_tree.py
#    writes (module/pyproject.toml at its top): Arrow's libraries stay out of
#    its wheel, since the module must load the very libarrow that pyarrow 19
#    loads, found through its run-time search path.
# Records what it built them from in build/release-sources.sha256, so that the
# scripts that need dist/ can tell whether it is current.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh
source scripts/release_tools.sh

release_tools
sources=$(release_sources_digest)
rm -rf dist build/unrepaired build/module-tree build/release-sources.sha256
mkdir -p build
echo "== writing the module's source tree, build/module-tree"
python scripts/module_tree.py build/module-tree
# The two builds side by side, each on one core (pip's build frontend does
# little else while the compiler runs).
echo "== building each sdist and, from it, its wheel with $(python --version)"
CMAKE_BUILD_PARALLEL_LEVEL=1 python -m build --outdir build/unrepaired/tools . >build/wheel-tools.log 2>&1 &
tools=$!
status=0
CMAKE_BUILD_PARALLEL_LEVEL=1 python -m build --outdir build/unrepaired/module build/module-tree \
  >build/wheel-module.log 2>&1 || { tail -n 40 build/wheel-module.log; status=1; }
wait "$tools" || { tail -n 40 build/wheel-tools.log; status=1; }
[ "$status" -eq 0 ] || exit 1

echo "== repairing the wheels"
repair_wheel build/unrepaired/tools/*.whl dist
repair_wheel build/unrepaired/module/*.whl dist
mv build/unrepaired/tools/*.tar.gz build/unrepaired/module/*.tar.gz dist/
echo "$sources" >build/release-sources.sha256
ls -l dist
