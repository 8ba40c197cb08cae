#!/usr/bin/env bash
# Builds the release files into dist/: the sdist, then the abi3 wheel from that
# sdist in a fresh build environment (as pip would build it on a user's
# machine), repaired by auditwheel to the manylinux tag its symbol versions
# allow. Arrow's libraries stay out of the wheel: the module must load the very
# libarrow that pyarrow loads, found through its run-time search path.
# Records what it built them from in build/release-sources.sha256, so that the
# scripts that need dist/ can tell whether it is current.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh
source scripts/release_tools.sh

release_tools
sources=$(release_sources_digest)
rm -rf dist build/unrepaired build/release-sources.sha256
echo "== building the sdist and, from it, the wheel with $(python --version)"
python -m build --outdir build/unrepaired .
echo "== repairing the wheel"
auditwheel repair --exclude 'libarrow.so.*' --exclude 'libarrow_python.so.*' \
  --wheel-dir dist build/unrepaired/*.whl
mv build/unrepaired/*.tar.gz dist/
echo "$sources" >build/release-sources.sha256
ls -l dist
