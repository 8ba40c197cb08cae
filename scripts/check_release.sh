#!/usr/bin/env bash
# Checks the release files that scripts/wheel.sh (or scripts/test.sh) left in
# dist/: twine check, abi3audit, auditwheel show, what the wheel links and
# where it looks for Arrow, and that the sdist holds the checkout's files.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh
source scripts/release_tools.sh

release_tools
echo "== checking the release files"
python scripts/check_release.py
