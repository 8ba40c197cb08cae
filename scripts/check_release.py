"""Checks the release files in dist/ (made by scripts/wheel.sh) with the tools
that package indexes and users rely on, and what those tools do not look at:
that Arrow stays outside the wheel and both extension modules find it in
pyarrow's directory, that the licence and valid classifiers are declared, that
the README's links work on an index page, and that the sdist holds exactly the
files of the checkout.

Run by scripts/check_release.sh with the release tools on PATH. Prints each
tool's report; exits non-zero after listing every failed check."""

import email
import email.message
import email.policy
import io
import json
import posixpath
import re
import subprocess
import sys
import tarfile
import tomllib
import zipfile
from collections.abc import Callable
from pathlib import Path

import trove_classifiers
from elftools.elf.dynamic import DynamicSection
from elftools.elf.elffile import ELFFile

# The README's requirements name the glibc of this tag: change both together.
PLATFORM = "manylinux_2_34_x86_64"
# The extension modules, by their path in the wheel: the decoding module and
# the companion package's engine.
MODULES = ("kvar_stream_cpp.abi3.so", "kvar_stream/_engine.abi3.so")
# pyarrow's own libraries, loaded at run time through the modules' search paths,
# which must lead to pyarrow's directory beside them in site-packages.
ARROW_LIBRARIES = {"libarrow.so.1900", "libarrow_python.so.1900"}
ARROW_DIRECTORY = "pyarrow"
LICENSE = "Apache-2.0"
# Markdown links and pictures, and HTML src/href attributes, with their target.
LINK_TARGET = re.compile(r"\]\(\s*<?([^)\s>]+)|\b(?:src|href)=[\"']([^\"']+)")

ROOT = Path(__file__).resolve().parents[1]


class CheckFailed(Exception):
    pass


def run(*command: str, echo: bool = True) -> str:
    """Runs a tool and fails the check if it failed; echoes what it printed
    (always when it failed)."""
    result = subprocess.run(command, capture_output=True, text=True)
    printed = result.stdout + result.stderr
    if printed and (echo or result.returncode != 0):
        print(printed, end="" if printed.endswith("\n") else "\n")
    if result.returncode != 0:
        raise CheckFailed(f"{command[0]} exited with status {result.returncode}")
    return result.stdout


def release_files(version: str) -> tuple[Path, Path]:
    dist = ROOT / "dist"
    wheels = sorted(dist.glob("*.whl"))
    sdists = sorted(dist.glob("*.tar.gz"))
    if len(wheels) != 1 or len(sdists) != 1:
        raise CheckFailed(
            f"expected one wheel and one sdist in {dist} "
            f"(run scripts/wheel.sh), found {[p.name for p in wheels + sdists]}"
        )
    expected = {f"kvar_stream_cpp-{version}-cp312-abi3-{PLATFORM}.whl", f"kvar_stream_cpp-{version}.tar.gz"}
    found = {wheels[0].name, sdists[0].name}
    if found != expected:
        raise CheckFailed(f"release files {sorted(found)}, expected {sorted(expected)}")
    return wheels[0], sdists[0]


def check_metadata(wheel: Path, sdist: Path) -> None:
    run("twine", "--no-color", "check", "--strict", str(wheel), str(sdist))


def check_stable_abi(wheel: Path) -> None:
    report = json.loads(run("abi3audit", "--strict", "--report", str(wheel)))
    # abi3audit names each shared object by its file name alone.
    scanned = {entry["name"]: entry["result"] for entry in report["specs"][str(wheel)]["wheel"]}
    expected = {posixpath.basename(module) for module in MODULES}
    if set(scanned) != expected:
        raise CheckFailed(f"abi3audit scanned {sorted(scanned)}, expected {sorted(expected)}")
    for name, result in scanned.items():
        if not result["is_abi3"] or result["non_abi3_symbols"] or result["future_abi3_objects"]:
            raise CheckFailed(f"{name} is not clean stable ABI: {result}")


def check_platform(wheel: Path) -> None:
    run("auditwheel", "show", str(wheel))
    report = json.loads(run("auditwheel", "show", "--json", str(wheel), echo=False))
    # auditwheel show cannot be told about the Arrow libraries left out on
    # purpose, so it calls the wheel linux_x86_64; the tag that the symbol
    # versions allow is the one that counts, with nothing else outside.
    if report["sym_tag"] != PLATFORM:
        raise CheckFailed(f"symbol versions allow {report['sym_tag']}, expected {PLATFORM}")
    if set(report["external_libs"]) != ARROW_LIBRARIES:
        raise CheckFailed(
            f"libraries from outside the wheel: {sorted(report['external_libs'])}, "
            f"expected only {sorted(ARROW_LIBRARIES)}"
        )


def dynamic_entries(elf_bytes: bytes) -> dict[str, list[str]]:
    entries: dict[str, list[str]] = {"DT_NEEDED": [], "DT_RUNPATH": [], "DT_RPATH": []}
    for section in ELFFile(io.BytesIO(elf_bytes)).iter_sections():
        if isinstance(section, DynamicSection):
            for tag in section.iter_tags():
                if tag.entry.d_tag == "DT_NEEDED":
                    entries["DT_NEEDED"].append(tag.needed)
                elif tag.entry.d_tag == "DT_RUNPATH":
                    entries["DT_RUNPATH"] += tag.runpath.split(":")
                elif tag.entry.d_tag == "DT_RPATH":
                    entries["DT_RPATH"] += tag.rpath.split(":")
    return entries


def search_path_targets(module: str, runpath: list[str]) -> set[str]:
    """The directories, relative to site-packages, that the $ORIGIN entries
    of a module's search path lead to."""
    origin = posixpath.dirname(module)
    return {
        posixpath.normpath(posixpath.join(origin, entry.replace("$ORIGIN", ".", 1)))
        for entry in runpath
        if entry.startswith("$ORIGIN")
    }


def check_wheel_contents(wheel: Path) -> None:
    with zipfile.ZipFile(wheel) as archive:
        files = {name: archive.read(name) for name in archive.namelist()}
    binaries = {name: data for name, data in files.items() if data[:4] == b"\x7fELF"}
    # A vendored copy of Arrow would be a second Arrow in the process.
    if set(binaries) != set(MODULES):
        raise CheckFailed(f"shared objects in the wheel: {sorted(binaries)}, expected only {sorted(MODULES)}")
    for module in MODULES:
        entries = dynamic_entries(binaries[module])
        print(f"{module}: NEEDED {entries['DT_NEEDED']}, RUNPATH {entries['DT_RUNPATH']}")
        # (The linker drops libarrow where only libarrow_python is used directly.)
        if not ARROW_LIBRARIES & set(entries["DT_NEEDED"]):
            raise CheckFailed(f"{module} links neither of {sorted(ARROW_LIBRARIES)}")
        # RUNPATH rather than RPATH, so that LD_LIBRARY_PATH still takes precedence.
        if ARROW_DIRECTORY not in search_path_targets(module, entries["DT_RUNPATH"]) or entries["DT_RPATH"]:
            raise CheckFailed(
                f"{module}: its search path no longer leads to site-packages/{ARROW_DIRECTORY}: {entries}"
            )


def wheel_metadata(wheel: Path) -> tuple[email.message.Message, dict[str, bytes]]:
    """The wheel's METADATA, and the files of its .dist-info/licenses/."""
    with zipfile.ZipFile(wheel) as archive:
        dist_info = next(name.split("/")[0] for name in archive.namelist() if name.endswith(".dist-info/METADATA"))
        metadata = email.message_from_bytes(archive.read(f"{dist_info}/METADATA"), policy=email.policy.compat32)
        licenses = {
            name.removeprefix(f"{dist_info}/licenses/"): archive.read(name)
            for name in archive.namelist()
            if name.startswith(f"{dist_info}/licenses/") and not name.endswith("/")
        }
    return metadata, licenses


def check_license(wheel: Path, sdist: Path, version: str) -> None:
    metadata, licenses = wheel_metadata(wheel)
    if metadata["License-Expression"] != LICENSE or metadata.get_all("License-File") != ["LICENSE"]:
        raise CheckFailed(
            f"the wheel declares License-Expression {metadata['License-Expression']!r} and "
            f"License-File {metadata.get_all('License-File')}, expected {LICENSE!r} and LICENSE"
        )
    if licenses != {"LICENSE": (ROOT / "LICENSE").read_bytes()}:
        raise CheckFailed(f"the wheel's .dist-info/licenses/ holds {sorted(licenses)}, expected the checkout's LICENSE")
    with tarfile.open(sdist) as archive:
        member = archive.extractfile(f"kvar_stream_cpp-{version}/PKG-INFO")
        if member is None:
            raise CheckFailed(f"{sdist.name} has no PKG-INFO")
        pkg_info = email.message_from_bytes(member.read(), policy=email.policy.compat32)
    if pkg_info["License-Expression"] != LICENSE:
        raise CheckFailed(f"the sdist declares License-Expression {pkg_info['License-Expression']!r}")
    print(f"License-Expression: {LICENSE}, LICENSE in the wheel's .dist-info/licenses/ and in the sdist")


def check_classifiers(wheel: Path) -> None:
    metadata, _ = wheel_metadata(wheel)
    classifiers = metadata.get_all("Classifier") or []
    unknown = [c for c in classifiers if c not in trove_classifiers.classifiers]
    deprecated = [c for c in classifiers if c in trove_classifiers.deprecated_classifiers]
    # An index refuses licence classifiers beside a licence expression.
    licences = [c for c in classifiers if c.startswith("License ::")]
    if unknown or deprecated or licences:
        raise CheckFailed(
            f"classifiers an index would refuse: unknown {unknown}, deprecated {deprecated}, "
            f"licence classifiers {licences}"
        )
    print(f"{len(classifiers)} classifiers, all known")


def check_description_links(wheel: Path) -> None:
    """The README is the description on the index page, where a link
    relative to the repository leads nowhere."""
    metadata, _ = wheel_metadata(wheel)
    description = metadata.get_payload()
    if not isinstance(description, str) or not description:
        raise CheckFailed("the wheel's metadata has no description")
    targets = [a or b for a, b in LINK_TARGET.findall(description)]
    relative = sorted({t for t in targets if not re.match(r"[a-z][a-z0-9+.-]*:|#", t)})
    if relative:
        raise CheckFailed(f"links of the description that work only beside the sources: {relative}")
    print(f"{len(targets)} links in the description, none relative")


def check_sdist_contents(sdist: Path, version: str) -> None:
    prefix = f"kvar_stream_cpp-{version}/"
    with tarfile.open(sdist) as archive:
        packed = {member.name.removeprefix(prefix) for member in archive.getmembers() if member.isfile()}
    tracked = set(
        subprocess.run(["git", "ls-files"], cwd=ROOT, capture_output=True, text=True, check=True).stdout.splitlines()
    )
    missing, stray = tracked - packed, packed - tracked - {"PKG-INFO"}
    print(f"{sdist.name}: {len(packed)} files")
    if missing or stray:
        raise CheckFailed(
            f"the sdist differs from the checkout's files: "
            f"missing {sorted(missing)}, not in the checkout {sorted(stray)}"
        )


def main() -> int:
    # The tools' reports and the failures below interleave in the order printed.
    sys.stdout.reconfigure(line_buffering=True)
    version = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["version"]
    try:
        wheel, sdist = release_files(version)
    except CheckFailed as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    checks: list[tuple[str, Callable[[], None]]] = [
        ("metadata (twine check)", lambda: check_metadata(wheel, sdist)),
        ("stable ABI (abi3audit)", lambda: check_stable_abi(wheel)),
        ("platform tag (auditwheel show)", lambda: check_platform(wheel)),
        ("wheel contents", lambda: check_wheel_contents(wheel)),
        ("licence", lambda: check_license(wheel, sdist, version)),
        ("classifiers", lambda: check_classifiers(wheel)),
        ("links of the description", lambda: check_description_links(wheel)),
        ("sdist contents", lambda: check_sdist_contents(sdist, version)),
    ]
    failures = []
    for title, check in checks:
        print(f"== {title}")
        try:
            check()
        except CheckFailed as failure:
            failures.append(f"{title}: {failure}")
    for failure in failures:
        print(f"FAILED: {failure}", file=sys.stderr)
    if not failures:
        print(f"release files checked: {wheel.name}, {sdist.name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
