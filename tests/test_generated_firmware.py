"""Firmware code generated from a map, compiled and run: a loopback program
built on it (tests/loopback.py) sends chosen values of every type, physical
values through the generated setters, events, and a clock run paced by the
generated periods, in the static form and for two devices with --context;
kvar-stream decode with the same map turns its capture into exactly those
values, on x86-64 and, where the cross compiler and qemu-user are installed
(scripts/firmware.sh installs them), on big-endian PowerPC."""

import shutil
import subprocess
import sys
from dataclasses import replace
from pathlib import Path

import loopback
import pytest
from c_flags import WARNINGS

from kvar_stream import dump_map, generate_c, load_map, map_hash

ROOT = Path(__file__).resolve().parents[1]
LIBRARY = ROOT / "src" / "embedded_kvar_stream"
MAPS = {
    "vehicle": ROOT / "examples" / "vehicle.toml",
    "every-type": ROOT / "tests" / "maps" / "every_type.toml",
    "scaled": ROOT / "tests" / "maps" / "scaled.toml",
}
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


def run_loopback(map_path, directory, target, context=False, edits=None):
    """Generates the code for the map into directory (edits: {file name:
    function of its text} to apply to the generated files), builds the
    loopback program for the target and runs it: the capture goes to
    directory/loopback.pcap, the log to loopback.log."""
    compiler, runner = TARGETS[target]
    for tool in (compiler[0], *runner):
        if shutil.which(tool) is None:
            pytest.skip(f"{tool} is not installed (scripts/firmware.sh installs it)")
    prefix = map_path.stem
    for name, text in generate_c(load_map(map_path), prefix, origin=map_path.name, context=context).items():
        (directory / name).write_text((edits or {}).get(name, str)(text))
    loopback.main(["write", str(map_path), prefix, str(directory), *(["--context"] if context else [])])
    program = directory / "loopback"
    sources = [directory / "loopback.c", directory / f"{prefix}.c", LIBRARY / "stream_packet.c"]
    sources.append(LIBRARY / "stream_parameter_set.c")
    build = subprocess.run(
        [*compiler, *WARNINGS, "-O2", f"-I{LIBRARY}", f"-I{directory}", *map(str, sources), "-o", str(program)],
        capture_output=True,
        text=True,
    )
    assert build.returncode == 0, build.stderr
    with (directory / "loopback.pcap").open("wb") as output:
        return subprocess.run([*runner, str(program)], stdout=output, stderr=subprocess.PIPE, text=True, timeout=120)


def loopback_capture(map_path, directory, target, context=False, edits=None):
    """The loopback's capture and its log, once it ran to the end."""
    run = run_loopback(map_path, directory, target, context, edits)
    assert run.returncode == 0, run.stderr
    return directory / "loopback.pcap", run.stderr


@pytest.mark.parametrize(
    "name, target, context",
    [
        ("vehicle", "x86-64", False),
        ("every-type", "x86-64", False),
        ("every-type", "powerpc", False),
        ("every-type", "x86-64", True),
        ("scaled", "x86-64", False),
        ("scaled", "powerpc", True),
    ],
    ids=lambda value: {False: "static", True: "context"}.get(value, value) if isinstance(value, bool) else value,
)
def test_decode_gives_back_exactly_the_values_the_generated_code_sent(tmp_path, name, target, context):
    capture, log = loopback_capture(MAPS[name], tmp_path, target, context)
    assert loopback.mismatches(MAPS[name], capture, log, context) == []


def test_checks_catch_a_value_stored_in_the_wrong_byte_order_and_a_setter_that_truncates(tmp_path):
    # The checks themselves, on generated files with one store, or one
    # setter, gone wrong.
    right = "stream_packet_store_le16(values + 0, sample->rpm);"
    faulty = "stream_packet_store_le16(values + 0, (uint16_t)(sample->rpm << 8 | sample->rpm >> 8));"

    def swap_rpm(text):
        assert right in text
        return text.replace(right, faulty)

    (tmp_path / "order").mkdir()
    (tmp_path / "truncated").mkdir()
    capture, log = loopback_capture(MAPS["vehicle"], tmp_path / "order", "x86-64", edits={"vehicle.c": swap_rpm})
    found = loopback.mismatches(MAPS["vehicle"], capture, log)
    assert found and all(message.startswith("port 5005: engine row ") and " rpm (u16)" in message for message in found)

    def truncate(text):
        assert "whole = (int16_t)(whole + 1);" in text
        return text.replace("whole = (int16_t)(whole + 1);", "whole = (int16_t)(whole + 0);")

    run = run_loopback(MAPS["scaled"], tmp_path / "truncated", "x86-64", edits={"scaled.h": truncate})
    assert run.returncode != 0 and " read back as " in run.stderr


def test_decode_names_the_map_hash_when_the_firmware_was_generated_from_another_map(tmp_path):
    capture, _ = loopback_capture(MAPS["vehicle"], tmp_path, "x86-64")
    vehicle = load_map(MAPS["vehicle"])
    engine = vehicle.sets[0]
    newer = replace(vehicle, sets=(replace(engine, parameters=engine.parameters[:2]), *vehicle.sets[1:]))
    dump_map(newer, tmp_path / "newer.toml")
    result = kvar_stream("decode", capture, "--map", "newer.toml", "-o", "decoded", cwd=tmp_path)
    assert f"are not those of the map (map hash {map_hash(newer)})" in result.stderr
    assert "set 0x0026 [10:2, 11:4, 12:1] is no set of the map; the closest is engine" in result.stderr
    same = kvar_stream("decode", capture, "--map", MAPS["vehicle"], "-o", "again", cwd=tmp_path)
    assert "not those of the map" not in same.stderr
