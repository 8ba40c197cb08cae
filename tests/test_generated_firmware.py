"""Firmware code generated from a map, compiled and run: a loopback program
built on it sends chosen values of every type (tests/loopback.py), and
kvar-stream decode with the same map turns its capture into exactly those
values, on x86-64 and, where the cross compiler and qemu-user are installed
(scripts/firmware.sh installs them), on big-endian PowerPC."""

import shutil
import subprocess
import sys
from pathlib import Path

import loopback
import pytest

from kvar_stream import load_map

ROOT = Path(__file__).resolve().parents[1]
LIBRARY = ROOT / "src" / "embedded_kvar_stream"
MAPS = {"vehicle": ROOT / "examples" / "vehicle.toml", "every-type": ROOT / "tests" / "maps" / "every_type.toml"}
WARNINGS = [
    "-std=c11",
    "-Wall",
    "-Wextra",
    "-Werror",
    "-pedantic",
    "-Wconversion",
    "-Wmissing-prototypes",
    "-Wstrict-prototypes",
]
#: Compiler and the command that runs what it built.
TARGETS = {"x86-64": (["cc"], []), "powerpc": (["powerpc-linux-gnu-gcc", "-static"], ["qemu-ppc-static"])}


def kvar_stream(*arguments, cwd):
    result = subprocess.run(
        [sys.executable, "-m", "kvar_stream", *map(str, arguments)],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=300,
    )
    assert result.returncode == 0, result.stderr
    return result


def loopback_capture(map_path, directory, target, edit=None):
    """Generates the code for the map into directory, builds the loopback
    program for the target (after edit(generated source text), if given) and
    returns the path of the capture it wrote."""
    compiler, runner = TARGETS[target]
    for tool in (compiler[0], *runner):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (scripts/firmware.sh installs it)")
    prefix = map_path.stem
    kvar_stream("generate", "c", map_path, "-o", directory, cwd=directory)
    source = directory / f"{prefix}.c"
    if edit is not None:
        source.write_text(edit(source.read_text()))
    loopback.main(["write", str(map_path), prefix, str(directory)])
    program = directory / "loopback"
    sources = [directory / "loopback.c", source, LIBRARY / "stream_packet.c", LIBRARY / "stream_parameter_set.c"]
    build = subprocess.run(
        [*compiler, *WARNINGS, "-O2", f"-I{LIBRARY}", f"-I{directory}", *map(str, sources), "-o", str(program)],
        capture_output=True,
        text=True,
    )
    assert build.returncode == 0, build.stderr
    capture = directory / "loopback.pcap"
    with capture.open("wb") as output:
        run = subprocess.run([*runner, str(program)], stdout=output, stderr=subprocess.PIPE, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    return capture


def decoded_mismatches(map_path, capture):
    kvar_stream("decode", capture, "--map", map_path, "-o", "decoded", cwd=capture.parent)
    return loopback.mismatches(load_map(map_path), capture.parent / "decoded")


@pytest.mark.parametrize("target", list(TARGETS))
@pytest.mark.parametrize("name", list(MAPS))
def test_decode_gives_back_exactly_the_values_the_generated_code_sent(tmp_path, name, target):
    capture = loopback_capture(MAPS[name], tmp_path, target)
    assert decoded_mismatches(MAPS[name], capture) == []


def test_a_value_stored_in_the_wrong_byte_order_is_caught(tmp_path):
    # The check itself, on a generated file with one store gone wrong.
    faulty = "stream_packet_store_le16(engine_values + 0, (uint16_t)(sample->rpm << 8 | sample->rpm >> 8));"

    def swap_rpm(text):
        assert "stream_packet_store_le16(engine_values + 0, sample->rpm);" in text
        return text.replace("stream_packet_store_le16(engine_values + 0, sample->rpm);", faulty)

    capture = loopback_capture(MAPS["vehicle"], tmp_path, "x86-64", edit=swap_rpm)
    found = decoded_mismatches(MAPS["vehicle"], capture)
    assert found and all(message.startswith("engine row ") and " rpm (u16)" in message for message in found)
