"""kvar-stream generate: C files and Markdown tables from a map, stable
across map changes, refusing maps that C cannot express, and the command."""

import difflib
import re
import shutil
import subprocess
import sys
from dataclasses import replace
from pathlib import Path

import pytest
from c_flags import WARNINGS

from kvar_stream import GenerateError, dump_map, generate_c, generate_markdown, load_map, map_hash
from kvar_stream.mapfile import Duration, EventSpec, Member, Parameter, ParameterMap, SetSpec, parse_map

ROOT = Path(__file__).resolve().parents[1]
VEHICLE = ROOT / "examples" / "vehicle.toml"
LIBRARY = ROOT / "src" / "embedded_kvar_stream"


def sections(text: str, prefix: str) -> dict[tuple[str, str], str]:
    """The text of a generated file cut where each parameter, set or event
    begins, and where the map-wide part at the end begins."""
    starts = [
        (re.compile(r"^(?:/\*| \*) (Set|Parameter|Event) (\w+)"), None),
        (re.compile(r"^static uint16_t (\w+)_sequence;"), "Event"),
        (re.compile(rf"^(?:/\* Sets up every set|stream_parameter_set_status_t {prefix}_init\()"), "map"),
    ]
    found: dict[tuple[str, str], list[str]] = {("banner", ""): []}
    current = ("banner", "")
    for line in text.splitlines():
        for pattern, kind in starts:
            match = pattern.match(line)
            if match and kind is None:
                current = (match[1], match[2])
            elif match:
                current = (kind, match[1] if kind == "Event" else "")
            if match:
                found.setdefault(current, [])
                break
        found[current].append(line)
    return {key: "\n".join(lines) for key, lines in found.items()}


def test_a_changed_set_leaves_the_text_of_the_other_sets_as_it_was():
    vehicle = load_map(VEHICLE)
    imu = vehicle.sets[1]
    assert imu.name == "imu"
    changed = replace(vehicle, sets=(vehicle.sets[0], replace(imu, parameters=(*imu.parameters, 30)), vehicle.sets[2]))
    before, after = generate_c(vehicle, "vehicle"), generate_c(changed, "vehicle")
    assert generate_c(vehicle, "vehicle") == before
    for name in before:
        old, new = sections(before[name], "vehicle"), sections(after[name], "vehicle")
        assert old.keys() == new.keys()
        assert {("Set", "engine"), ("Set", "power"), ("Set", "imu")} <= old.keys()
        differing = {key for key in old if old[key] != new[key]}
        # The map-wide part changes too in the header: imu's identifier
        # packet is now the map's longest packet.
        assert differing - {("map", "")} == {("banner", ""), ("Set", "imu")}
        banner = [
            (one, other)
            for one, other in zip(old["banner", ""].splitlines(), new["banner", ""].splitlines())
            if one != other
        ]
        # The hash, in the first line and (in the header) as a constant.
        assert banner and all(map_hash(vehicle) in one and map_hash(changed) in other for one, other in banner)


def test_a_new_parameter_adds_its_own_lines_only():
    vehicle = load_map(VEHICLE)
    grown = replace(vehicle, parameters=(*vehicle.parameters, Parameter(40, "fuel", "u8", unit="%")))
    before, after = generate_c(vehicle, "vehicle")["vehicle.h"], generate_c(grown, "vehicle")["vehicle.h"]
    removed = [line for line in difflib.ndiff(before.splitlines(), after.splitlines()) if line.startswith("- ")]
    assert [line for line in removed if "map hash" not in line and "MAP_HASH" not in line] == []
    assert "#define VEHICLE_PARAMETER_FUEL UINT32_C(40)" in after


def test_the_map_hash_follows_the_content_not_the_file_format(tmp_path):
    vehicle = load_map(VEHICLE)
    dump_map(vehicle, tmp_path / "vehicle.json")
    assert map_hash(load_map(tmp_path / "vehicle.json")) == map_hash(vehicle)
    retyped = replace(vehicle, parameters=(replace(vehicle.parameters[0], type="u32"), *vehicle.parameters[1:]))
    assert map_hash(retyped) != map_hash(vehicle)
    assert f"map hash {map_hash(vehicle)}" in generate_c(vehicle, "vehicle", origin="vehicle.toml")["vehicle.c"]


def one_set(*parameters, events=()):
    return ParameterMap(
        tuple(parameters), (SetSpec("s", tuple(parameter.id for parameter in parameters)),), events=tuple(events)
    )


@pytest.mark.parametrize(
    "parameter_map, prefix, expected",
    [
        (
            ParameterMap((Parameter(1, "rpm", "u16"), Parameter(2, "RPM", "u16"))),
            "car",
            "parameters[1].name: the C name CAR_PARAMETER_RPM is also made by parameters[0].name",
        ),
        (
            ParameterMap(
                (Parameter(1, "s_sample", (Member("x", "u8"),)), Parameter(2, "b", "u8")), (SetSpec("s", (2,)),)
            ),
            "car",
            "sets[0].name: the C name car_s_sample_t is also made by parameters[0].name",
        ),
        (
            one_set(Parameter(1, "a", (Member("_Hidden", "u8"),))),
            "car",
            "parameters[0].type[0].name: '_Hidden' is reserved in C",
        ),
        (
            one_set(Parameter(1, "short", "i16"), Parameter(2, "short_", "i16")),
            "car",
            "parameters[1].name: the struct field short_ is also made by parameters[0].name",
        ),
        (
            one_set(Parameter(1, "a", "u8"), events=[EventSpec(1, "_Boot")]),
            "car",
            "events[0].name: '_Boot_sequence' is reserved in C",
        ),
        (
            one_set(*(Parameter(number, f"p{number}", "u64") for number in range(8192))),
            "car",
            "sets[0]: s carries 65536 bytes of values, more than the 65535 of a data packet",
        ),
        (
            one_set(
                Parameter(1, "a", "u8"),
                events=[EventSpec(1, "dump", tuple(Member(f"m{number}", "u64") for number in range(8192)))],
            ),
            "car",
            "events[0]: dump carries 65536 bytes of payload, more than the 65535 of an event packet",
        ),
        (one_set(Parameter(1, "a", "u8")), "9lives", "prefix '9lives' is not a C name"),
        (one_set(Parameter(1, "a", "u8")), "stream_x", "prefix 'stream_x' would clash with the device library"),
        # stream_packet_header_t is the library's own.
        (
            one_set(Parameter(1, "packet_header", (Member("x", "u8"),))),
            "stream",
            "prefix 'stream' would clash with the device library",
        ),
        # The set's state and the event's counter, side by side in the context struct.
        (
            ParameterMap((Parameter(1, "a", "u8"),), (SetSpec("x_sequence", (1,)),), events=(EventSpec(1, "x"),)),
            "car",
            "events[0].name: the struct field x_sequence is also made by sets[0].name",
        ),
        (
            replace(
                one_set(Parameter(1, "a", "u8")),
                sets=(SetSpec("s", (1,), Duration.parse("5000 s")),),
                tick=Duration.parse("1 us"),
            ),
            "car",
            "sets[0].period: 5000 s is more ticks than the device's 32-bit clock counts",
        ),
    ],
    ids=[
        "case-clash",
        "type-clash",
        "reserved-member",
        "keyword-field-clash",
        "reserved-static",
        "payload",
        "event-payload",
        "prefix",
        "library-prefix",
        "library-type",
        "context-field-clash",
        "period-beyond-the-clock",
    ],
)
def test_a_map_that_c_cannot_express_is_refused_with_its_key(parameter_map, prefix, expected):
    with pytest.raises(GenerateError) as error:
        generate_c(parameter_map, prefix, origin="car.toml")
    assert expected in str(error.value)
    assert str(error.value).startswith("car.toml: ") or "prefix" in expected


@pytest.fixture(scope="module")
def compiler():
    found = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if found is None:
        pytest.skip("no C compiler (cc, gcc or clang) on PATH")
    return found


HOSTILE = "ends */ here, opens /* there,\nthen ??/\nand | more"
#: Texts that wrap just after a ??/ (which C11 reads as a backslash, joining
#: the next line) in one of the parameters' comments.
WRAPPED = tuple(
    Parameter(100 + number, f"p{number}", "u8", description=f"{'x' * number} ??/ {'y ' * 60}") for number in range(90)
)


@pytest.mark.parametrize(
    "parameter_map",
    [
        ParameterMap(
            (
                Parameter(1, "int", "i8", unit=HOSTILE, description=HOSTILE),
                Parameter(2, "default", (Member("case", "f64", description=HOSTILE), Member("bool", "bool"))),
                Parameter(4294967295, "register", "char"),
            ),
            (SetSpec("switch", (1, 2, 4294967295)),),
            device=HOSTILE,
            events=(EventSpec(65535, "while", (Member("do", "u64"),), HOSTILE), EventSpec(0, "if")),
        ),
        ParameterMap(WRAPPED, (SetSpec("s", (100, 101)),)),
        ParameterMap((Parameter(1, "a", "u8"),)),
    ],
    ids=["keywords-and-comment-ends", "trigraphs-at-line-ends", "no-sets"],
)
@pytest.mark.parametrize("context", [False, True], ids=["static", "context"])
def test_names_and_texts_that_c_does_not_take_as_they_are_still_compile(compiler, tmp_path, parameter_map, context):
    files = generate_c(parameter_map, "hostile", origin="odd */ name /*.toml", context=context)
    for name, text in files.items():
        (tmp_path / name).write_text(text)
    if parameter_map.parameters == WRAPPED:
        # Some comment line does end where a ??/ was.
        assert any(line.endswith("? ?/") for line in files["hostile.h"].splitlines())
    result = subprocess.run(
        [
            compiler,
            *WARNINGS,
            f"-I{LIBRARY}",
            "-c",
            str(tmp_path / "hostile.c"),
            "-o",
            str(tmp_path / "hostile.o"),
        ],
        capture_output=True,
        text=True,
    )
    assert result.returncode == 0, result.stderr


def table_rows(markdown, heading):
    section = markdown.split(f"## {heading}\n\n", 1)[1].split("\n\n", 1)[0]
    return [re.split(r"(?<!\\)\|", line)[1:-1] for line in section.splitlines()]


def test_markdown_tables_list_parameters_members_sets_and_events():
    vehicle = load_map(VEHICLE)
    events = (EventSpec(3, "stall", "u16", "rpm | at the stall"), EventSpec(4, "door"))
    markdown = generate_markdown(replace(vehicle, events=events), origin="vehicle.toml")
    assert markdown.startswith("# demo vehicle: parameters and sets\n")
    parameters = table_rows(markdown, "Parameters")
    # Every row has the header's cells; the struct's members have rows of their own.
    assert {len(row) for row in parameters} == {10}
    assert [cell.strip() for cell in parameters[5][:4]] == ["20", "accel", "struct", "6"]
    assert [cell.strip() for cell in parameters[6][:4]] == ["", "accel.x", "i16", "2"]
    sets = table_rows(markdown, "Sets")
    assert [cell.strip() for cell in sets[2]] == [
        "engine",
        "0x0026",
        "rpm (10), coolant (11), running (12)",
        "7",
        "17",
        "100 ms",
    ]
    assert [cell.strip() for cell in table_rows(markdown, "Events")[2]] == [
        "3",
        "stall",
        "u16",
        "2",
        "rpm \\| at the stall",
    ]


@pytest.fixture
def map_file(tmp_path):
    path = tmp_path / "car.toml"
    document = {"parameters": [{"id": 1, "name": "a", "type": "u8"}], "sets": [{"name": "s", "parameters": [1]}]}
    dump_map(parse_map(document), path)
    return path


def kvar_stream(*arguments, cwd):
    return subprocess.run(
        [sys.executable, "-m", "kvar_stream", *map(str, arguments)],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=120,
    )


def test_the_command_writes_the_files_and_leaves_unchanged_ones_alone(map_file, tmp_path):
    first = kvar_stream("generate", "c", map_file, "-o", "out", cwd=tmp_path)
    assert first.returncode == 0, first.stderr
    expected = generate_c(load_map(map_file), "car", origin="car.toml")
    assert {path.name: path.read_text() for path in (tmp_path / "out").iterdir()} == expected
    stamps = {path: path.stat().st_mtime_ns for path in (tmp_path / "out").iterdir()}
    again = kvar_stream("generate", "c", map_file, "-o", "out", cwd=tmp_path)
    assert again.stderr.count("is up to date") == 2
    assert {path: path.stat().st_mtime_ns for path in (tmp_path / "out").iterdir()} == stamps

    context = kvar_stream("generate", "c", map_file, "--context", "-o", "context", cwd=tmp_path)
    assert context.returncode == 0, context.stderr
    expected = generate_c(load_map(map_file), "car", origin="car.toml", context=True)
    assert {path.name: path.read_text() for path in (tmp_path / "context").iterdir()} == expected
    assert "int car_s_data_packet(car_context_t *context, const car_s_sample_t *sample," in expected["car.h"]

    markdown = kvar_stream("generate", "markdown", map_file, cwd=tmp_path)
    assert markdown.returncode == 0 and markdown.stdout == generate_markdown(load_map(map_file), origin="car.toml")


def test_the_command_names_the_map_and_key_it_cannot_express(map_file, tmp_path):
    result = kvar_stream("generate", "c", map_file, "--prefix", "x", "-o", "out", cwd=tmp_path)
    assert result.returncode == 0
    map_file.write_text(map_file.read_text().replace('name = "a"', 'name = "_A"'))
    result = kvar_stream("generate", "c", map_file, "-o", "out", cwd=tmp_path)
    assert result.returncode == 1
    assert "car.toml: parameters[0].name: '_A' is reserved in C" in result.stderr


def build_and_run(compiler, directory, files, main):
    """Writes the generated files and main.c into directory, builds them with
    the device library and returns what the program prints."""
    for name, text in {**files, "main.c": main}.items():
        (directory / name).write_text(text)
    sources = [directory / "main.c", *(directory / name for name in files if name.endswith(".c"))]
    sources += [LIBRARY / "stream_packet.c", LIBRARY / "stream_parameter_set.c"]
    program = directory / "program"
    build = subprocess.run(
        [
            compiler,
            "-std=c11",
            "-Wall",
            "-Werror",
            f"-I{LIBRARY}",
            f"-I{directory}",
            *map(str, sources),
            "-o",
            str(program),
        ],
        capture_output=True,
        text=True,
    )
    assert build.returncode == 0, build.stderr
    run = subprocess.run([str(program)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return run.stdout


def test_init_restarts_the_sequence_numbers_of_events_as_of_sets(compiler, tmp_path):
    beeper = one_set(Parameter(1, "level", "u8"), events=[EventSpec(4, "beep")])
    main = """#include <stdio.h>
#include "car.h"

int main(void)
{
    uint8_t packet[CAR_PACKET_SIZE_MAX];
    const car_s_sample_t sample = {7};

    car_init();
    car_beep_event(packet, sizeof packet, 1u);
    car_beep_event(packet, sizeof packet, 2u);
    car_s_data_packet(&sample, packet, sizeof packet, 3u, 0u);
    car_init();
    car_beep_event(packet, sizeof packet, 4u);
    printf("%u ", stream_packet_load_le16(packet + 8));
    car_s_data_packet(&sample, packet, sizeof packet, 5u, 0u);
    printf("%u\\n", stream_packet_load_le16(packet + 8));
    return 0;
}
"""
    assert build_and_run(compiler, tmp_path, generate_c(beeper, "car"), main) == "0 0\n"


def test_a_sample_struct_is_ordered_by_alignment_only_where_map_order_pads_it(compiler, tmp_path):
    wide = load_map(ROOT / "tests" / "maps" / "wide.toml")
    main = """#include <stdio.h>
#include "wide.h"

int main(void)
{
    printf("%u %u\\n", (unsigned)sizeof(wide_wide_sample_t), WIDE_WIDE_PAYLOAD_SIZE);
    return 0;
}
"""
    # 238 bytes of values; in map order the struct would take 288.
    assert build_and_run(compiler, tmp_path, generate_c(wide, "wide"), main) == "240 238\n"
    # The vehicle's engine set is smaller by alignment (8 bytes rather than
    # 12); its imu set is no smaller (12), and keeps the map's order.
    header = generate_c(load_map(VEHICLE), "vehicle")["vehicle.h"]
    assert "    float coolant; /* degC */\n    uint16_t rpm; /* 1/min */\n    bool running;\n" in header
    assert "    vehicle_accel_t accel; /* m/s2 */\n    uint32_t tick;\n" in header


def test_periods_are_whole_ticks_and_say_so_when_rounded():
    clock = replace(
        one_set(Parameter(1, "a", "u8")),
        sets=(SetSpec("s", (1,), Duration.parse("10 ms")),),
        tick=Duration.parse("32768 Hz"),
    )
    header = generate_c(clock, "car")["car.h"]
    assert (
        "/* Its period in ticks: 10 ms, 327.68 ticks rounded to 328. */\n#define CAR_S_PERIOD UINT32_C(328)" in header
    )
    assert "#define CAR_IDENTIFIER_PERIOD UINT32_C(32768)" in header
    # Without a tick there is no period in ticks, nor due and poll functions.
    untimed = generate_c(replace(clock, tick=None), "car")["car.h"]
    assert "CAR_S_PERIOD" not in untimed and "car_poll" not in untimed and "car_s_due" not in untimed


HTML = "<script>alert(1)</script> <img src=x onerror=alert(1)> <value>"


def test_markdown_shows_map_text_as_written_and_never_as_markup():
    from markdown_it import MarkdownIt

    hostile = ParameterMap(
        (Parameter(1, "level", "u8", unit=f"*{HTML}*", description=f"{HTML} [link](javascript:x) `code` a|b"),),
        (SetSpec("s", (1,)),),
        device=HTML,
        events=(EventSpec(1, "e", None, f"# {HTML} ~~gone~~ $x$"),),
    )
    html = MarkdownIt("commonmark").enable("table").render(generate_markdown(hostile, origin="<b>.toml"))
    for tag in ("<script", "<img", "<value", "<b>", "<a ", "<em", "<code", "<s>", "<del"):
        assert tag not in html
    # The text itself is all there, as written.
    assert html.count("&lt;script&gt;alert(1)&lt;/script&gt; &lt;img src=x onerror=alert(1)&gt; &lt;value&gt;") == 4
    assert "[link](javascript:x) `code` a|b" in html and "~~gone~~ $x$" in html and "*&lt;script" in html
