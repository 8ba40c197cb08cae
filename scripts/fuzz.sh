#!/usr/bin/env bash
# Builds the libFuzzer harnesses under fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer on, any finding fatal) and runs each for the given
# number of seconds (default 60). Each starts from a few tiny valid inputs
# (packets written below, captures in fuzz/seeds/) plus whatever corpus
# earlier runs left in build/fuzz/. A crash
# or broken invariant fails the script; the input that caused it is kept in
# build/fuzz/<harness>/ and can be replayed with build/fuzz/<harness>/run FILE.
# Needs clang with its sanitizer and libFuzzer runtime, from Debian
# (scripts/system_packages.sh fuzz installs them when missing).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/system_packages.sh fuzz

seconds=${1:-60}
harnesses=(parse_packets parameter_sets)
flags=(-std=c11 -g -O1 -Wall -Wextra -Werror
       -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
       -Isrc/embedded_kvar_stream)
# The engine's capture reader, in C++ without Arrow or Python.
engine_harnesses=(capture_reader)
engine_sources=(src/kvar_stream_engine/{packet,byte_input,frames,capture_clock,capture_reader}.cpp)
engine_flags=(-std=c++17 -g -O1 -Wall -Wextra -Werror
              -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
              -Isrc/kvar_stream_engine)

# seed HARNESS NAME BYTES: BYTES is a printf format of \x escapes.
seed() {
  # shellcheck disable=SC2059
  printf "$3" >"build/fuzz/$1/corpus/seed-$2"
}

for harness in "${harnesses[@]}"; do
  mkdir -p "build/fuzz/$harness/corpus"
  echo "== building $harness"
  clang "${flags[@]}" "fuzz/$harness.c" src/embedded_kvar_stream/*.c -o "build/fuzz/$harness/run"
done
for harness in "${engine_harnesses[@]}"; do
  mkdir -p "build/fuzz/$harness/corpus"
  echo "== building $harness"
  clang++ "${engine_flags[@]}" "fuzz/$harness.cpp" "${engine_sources[@]}" \
    -o "build/fuzz/$harness/run"
  for seed in "fuzz/seeds/$harness"/*; do
    cp "$seed" "build/fuzz/$harness/corpus/seed-$(basename "$seed")"
  done
done

# Packets of the set [1: 4 bytes, 2: 2 bytes], hash 0x9B85.
identifier='\x01\x85\x9b\x00\x00\x00\x00\x00\x01\x00\x00\x00\x04\x00\x02\x00\x00\x00\x02\x00'
data='\x02\x85\x9b\x00\xe8\x03\x00\x00\x00\x00\xde\xad\xbe\xef\x01\x02'
seed parse_packets identifier "$identifier"
seed parse_packets data "$data"
# Refused ones: index 1 twice (hash 0x0059), and sizes adding up to 65536.
seed parse_packets repeated-index '\x01\x59\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x04\x00\x01\x00\x00\x00\x02\x00'
seed parse_packets payload-too-large '\x01\x85\x9b\x00\x00\x00\x00\x00\x01\x00\x00\x00\xff\xff\x02\x00\x00\x00\x01\x00'
seed parse_packets event '\x0b\x07\x00\x00\xe8\x03\x00\x00\x01\x00boot'
# Mode byte, item count, then the set's identifier packet and a data packet.
seed parse_packets parsed-set "\x00\x02$identifier$data"
# Entry 0 (byte 3 of the description) resized in place to 4 bytes (its bytes
# 4-5), its own size: one mutation away from a set whose payload size is stale.
resized='\x01\x85\x9b\x00\x04\x00\x00\x00\x01\x00\x00\x00\x04\x00\x02\x00\x00\x00\x02\x00'
seed parse_packets resized-set "\x04\x02$resized$data"
seed parse_packets resized-recalculated-set "\x0c\x02$resized$data"
seed parse_packets added-set-patched-hash "\x03\x02$identifier\x02\x00\x00\x00\x01\x00\x00\x00\x00\x00\x10\x20\x30\x40\x50\x60"
# Capacity 4, definition identifier 0x0201; add 1 (4 bytes), add 2 (2 bytes),
# identifier packet, data packet, remove 1, edit entry 0 to 3 (5 bytes), data packet.
seed parameter_sets program '\x03\x01\x02\x00\x01\x04\x00\x02\x02\x04\xe8\x03\x00\x00\x00\x00\x05\xe8\x03\x00\x00\x00\x00\x01\x01\x03\x00\x03\x05\x05\xe9\x03\x00\x00\x00\x00'
# Add 1 (0x8000 bytes) and 2 (0x7000), edit entry 1 to 0x9000 bytes: the sizes
# pass 65535; then an identifier packet and a data packet, both to be refused.
seed parameter_sets payload-past-limit '\x03\x00\x00\x00\x01\x80\x00\x80\x00\x02\x80\x00\x70\x03\x01\x02\x80\x00\x90\x04\x00\x00\x00\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00'

for harness in "${harnesses[@]}" "${engine_harnesses[@]}"; do
  dir=build/fuzz/$harness
  echo "== fuzzing $harness for ${seconds}s"
  if ! "$dir/run" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" >"$dir/log" 2>&1; then
    # From the first line of the report on; the whole log is in $dir/log.
    report=$(awk '/ERROR:|invariant broken|runtime error/ { found = 1 } found' "$dir/log" | head -n 50)
    echo "${report:-$(tail -n 50 "$dir/log")}"
    echo "$harness FAILED; the input is in $dir/ (crash-*, leak-*, timeout-* or oom-*)" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log")
  coverage=$(grep -o 'cov: [0-9]*' "$dir/log" | tail -n 1)
  echo "$harness: $runs executions, $coverage, corpus of $(ls "$dir/corpus" | wc -l) inputs, no crash"
done
