#!/usr/bin/env bash
# The Debian packages that the checks need, in one place. Installs those of
# the named groups (all groups when none is named) that are missing, with one
# `apt-get update` at most; does nothing when all are there. CI runs it first;
# each script that needs a group runs it for that group, so that it also works
# on its own.
#
#   firmware  Cortex-M and big-endian PowerPC (C and C++) cross compilers, qemu-user
#             (scripts/firmware.sh)
#   fuzz      clang with its sanitizer and libFuzzer runtime (scripts/fuzz.sh)
#   capture   tshark, which reads a simulated capture (scripts/check_companion.sh)
set -euo pipefail

declare -A groups=(
  [firmware]="gcc-arm-none-eabi libnewlib-arm-none-eabi gcc-powerpc-linux-gnu g++-powerpc-linux-gnu libc6-dev-powerpc-cross qemu-user-static"
  [fuzz]="clang libclang-rt-dev"
  [capture]="tshark"
)

selected=("$@")
[ ${#selected[@]} -gt 0 ] || selected=(firmware fuzz capture)
missing=()
for group in "${selected[@]}"; do
  if [ -z "${groups[$group]+set}" ]; then
    echo "unknown package group '$group' (known: ${!groups[*]})" >&2
    exit 2
  fi
  for package in ${groups[$group]}; do
    dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
  done
done
[ ${#missing[@]} -gt 0 ] || exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages; install them with:" >&2
  echo "  sudo apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
echo "== installing ${missing[*]}"
apt-get update -qq
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
