#!/usr/bin/env bash
# Fuzzes the decoder from Python for the given number of seconds (default
# 600): sessions of random and mutated packet batches with fresh seeds, each
# batch checked for complete counts and sound tables, against the module built
# with ASan and UBSan (scripts/sanitize.sh builds it). A failure prints the
# smallest failing session that the fuzzer found.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-600}
exec bash scripts/sanitize.sh -q tests/test_hostile_input.py -k fuzzed --fuzz-seconds="$seconds"
