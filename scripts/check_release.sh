#!/usr/bin/env bash
# Checks the release files in dist/ (scripts/wheel.sh makes them unless they
# are current): twine check, abi3audit, auditwheel show, the licence, the
# classifiers and the README's links in the metadata, what both extension
# modules link and where they look for Arrow, and that the sdist holds the
# checkout's files.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/pythons.sh
source scripts/release_tools.sh

ensure_release_files
release_tools
echo "== checking the release files"
python scripts/check_release.py
