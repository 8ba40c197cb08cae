#!/usr/bin/env bash
# The device library (src/embedded_kvar_stream/) as firmware builds it:
#  - both files and the example firmware (examples/firmware/) compiled for
#    Cortex-M0+ and Cortex-M4 with warnings as errors; a table of code sizes
#    with the standard assert, with the checks routed to a minimal handler, and
#    with -DNDEBUG; fails when the sender-only image with the handler passes
#    2.5 KiB on Cortex-M4, or when the example firmware (a set in static
#    storage) links malloc with the checks routed to the handler or off;
#  - the worst-case stack depth of every exported function;
#  - the standalone C test and the example firmware built for x86-64 and for
#    big-endian 32-bit PowerPC, run there under qemu-user, and compared byte
#    for byte.
# Installs gcc-arm-none-eabi, libnewlib-arm-none-eabi, gcc-powerpc-linux-gnu,
# libc6-dev-powerpc-cross and qemu-user-static from Debian when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

sender_limit=2560
out=build/firmware
rm -rf "$out"
mkdir -p "$out"

missing=()
for package in gcc-arm-none-eabi libnewlib-arm-none-eabi gcc-powerpc-linux-gnu \
  libc6-dev-powerpc-cross qemu-user-static; do
  dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q "ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

library=(src/embedded_kvar_stream/stream_packet.c src/embedded_kvar_stream/stream_parameter_set.c)
warnings=(-std=c11 -Wall -Wextra -Werror -pedantic -Wconversion -Wmissing-prototypes -Wstrict-prototypes)
includes=(-Isrc/embedded_kvar_stream -Iexamples/firmware)
firmware=(-mthumb -Os -ffunction-sections -fdata-sections)
# Images start from tests/c/start.c, as from a vendor's start-up code.
image=(--specs=nano.specs --specs=nosys.specs -nostartfiles -Wl,-e,Reset_Handler -Wl,--gc-sections)
declare -A checks=(
  [assert]=""
  [handler]="-DSTREAM_ASSERT_HANDLER=firmware_assert_failed"
  [NDEBUG]="-DNDEBUG"
)

text() {
  arm-none-eabi-size "$@" | awk 'NR > 1 { sum += $1 } END { print sum }'
}

# link NAME CORE CHECKS SOURCES...: the text bytes of an image.
link() {
  local name=$1 core=$2 flags=$3
  shift 3
  # shellcheck disable=SC2086
  arm-none-eabi-gcc -mcpu="$core" "${firmware[@]}" "${warnings[@]}" "${includes[@]}" $flags \
    "${image[@]}" tests/c/start.c "$@" -o "$out/$name.elf" -Wl,-Map="$out/$name.map"
  text "$out/$name.elf"
}

# Whether a link map places the C library's allocator in the image: the map
# gives the address of every symbol that the image keeps.
links_malloc() {
  grep -Eq '^ +0x[0-9a-f]+ +(malloc|calloc|free|_malloc_r)$' "$1"
}

printf 'int main(void)\n{\n    return 0;\n}\n' >"$out/empty.c"
echo "== firmware code size, text bytes (the images count above an empty main)"
printf '%-14s %-8s %14s %21s %13s %17s\n' core checks stream_packet.o stream_parameter_set.o \
  sender-image example-image
failed=0
for core in cortex-m0plus cortex-m4; do
  for variant in assert handler NDEBUG; do
    flags=${checks[$variant]}
    sizes=()
    for source in "${library[@]}"; do
      object="$out/$core-$variant-$(basename "$source" .c).o"
      # shellcheck disable=SC2086
      arm-none-eabi-gcc -mcpu="$core" "${firmware[@]}" "${warnings[@]}" $flags -c "$source" -o "$object"
      sizes+=("$(text "$object")")
    done
    empty=$(link "$core-$variant-empty" "$core" "$flags" "$out/empty.c")
    sender=$(link "$core-$variant-sender" "$core" "$flags" tests/c/sender.c "${library[@]}")
    example=$(link "$core-$variant-example" "$core" "$flags" examples/firmware/device.c \
      examples/firmware/cortex_m.c examples/firmware/cobs.c "${library[@]}")
    printf '%-14s %-8s %14s %21s %13s %17s\n' "$core" "$variant" "${sizes[0]}" "${sizes[1]}" \
      "$((sender - empty))" "$((example - empty))"

    # The sender creates its set on the heap, the example keeps it in static storage.
    if ! links_malloc "$out/$core-$variant-sender.map"; then
      echo "the sender image should link malloc; is the map check still looking at the right lines?" >&2
      failed=1
    fi
    # (newlib's assert prints through stdio, which brings malloc of its own.)
    if [ "$variant" != assert ] && links_malloc "$out/$core-$variant-example.map"; then
      echo "$core $variant: the example firmware links malloc (see $out/$core-$variant-example.map)" >&2
      failed=1
    fi
    if [ "$core-$variant" = cortex-m4-handler ] && [ $((sender - empty)) -gt $sender_limit ]; then
      echo "the sender-only image takes $((sender - empty)) bytes on Cortex-M4, over $sender_limit" >&2
      failed=1
    fi
  done
done

echo "== worst-case stack depth, bytes of library frames (checks routed to the handler)"
for core in cortex-m0plus cortex-m4; do
  echo "$core:"
  for source in "${library[@]}"; do
    arm-none-eabi-gcc -mcpu="$core" "${firmware[@]}" "${warnings[@]}" "${checks[handler]}" \
      -fcallgraph-info=su -c "$source" -o "$out/stack-$core-$(basename "$source" .c).o"
  done
  python3 scripts/stack_depth.py "$out"/stack-"$core"-*.ci
done

echo "== x86-64 and big-endian PowerPC (qemu-user) compared"
wrap=-Wl,--wrap=malloc,--wrap=calloc,--wrap=realloc,--wrap=free
counted=-DSTREAM_ASSERT_HANDLER=count_failed_check
gcc "${warnings[@]}" "${includes[@]}" "$counted" -O2 -fsanitize=address,undefined \
  -fno-sanitize-recover=all tests/c/device_library.c "${library[@]}" "$wrap" -o "$out/test-native"
powerpc-linux-gnu-gcc "${warnings[@]}" "${includes[@]}" "$counted" -O2 -static \
  tests/c/device_library.c "${library[@]}" "$wrap" -o "$out/test-powerpc"
gcc "${warnings[@]}" "${includes[@]}" -O2 examples/firmware/device.c examples/firmware/host.c \
  examples/firmware/cobs.c "${library[@]}" -o "$out/example-native"
powerpc-linux-gnu-gcc "${warnings[@]}" "${includes[@]}" -O2 -static examples/firmware/device.c \
  examples/firmware/host.c examples/firmware/cobs.c "${library[@]}" -o "$out/example-powerpc"

"$out/test-native" >"$out/test-native.out" || { cat "$out/test-native.out"; failed=1; }
qemu-ppc-static "$out/test-powerpc" >"$out/test-powerpc.out" || { cat "$out/test-powerpc.out"; failed=1; }
if cmp -s "$out/test-native.out" "$out/test-powerpc.out"; then
  echo "standalone test: the same $(wc -l <"$out/test-native.out") lines of output on both"
else
  diff "$out/test-native.out" "$out/test-powerpc.out" || true
  echo "standalone test: the output differs between x86-64 and PowerPC" >&2
  failed=1
fi
"$out/example-native" >"$out/example-native.bin" 2>"$out/example-native.log"
qemu-ppc-static "$out/example-powerpc" >"$out/example-powerpc.bin" 2>"$out/example-powerpc.log"
if cmp -s "$out/example-native.bin" "$out/example-powerpc.bin" &&
  cmp -s "$out/example-native.log" "$out/example-powerpc.log"; then
  echo "example firmware: the same $(stat -c %s "$out/example-native.bin") bytes of packets on both"
else
  echo "example firmware: the packets differ between x86-64 and PowerPC" >&2
  failed=1
fi
tail -n 1 "$out/test-powerpc.out"
exit "$failed"
