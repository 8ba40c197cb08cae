"""Checks the release files in dist/ (made by scripts/wheel.sh), each
distribution's on its own, with the tools that package indexes and users
rely on, and what those tools do not look at:

- the tools, kvar-stream: the engine links no Arrow library and nothing else
  from outside the wheel, which carries the oldest manylinux tag its symbol
  versions allow; pyarrow is required with no upper bound, the module only
  through the ``module`` extra; and pip resolves the wheel for a Python
  (3.14) that no pyarrow 19 wheel serves;
- the module, kvar_stream_cpp: Arrow stays outside the wheel, the module
  finds it in pyarrow's directory, and pyarrow 19 is pinned;
- for both, that the licence and valid classifiers are declared, that the
  README's links work on an index page, and that the sdist holds exactly the
  files it is made from (the checkout's for the tools, the tree of
  scripts/module_tree.py for the module).

Run by scripts/check_release.sh with the release tools on PATH. Prints each
tool's report; exits non-zero after listing every failed check."""

import email
import email.message
import email.policy
import json
import posixpath
import re
import subprocess
import sys
import tarfile
import tempfile
import tomllib
import zipfile
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import trove_classifiers
from module_tree import SOURCES, TOP, tracked

ROOT = Path(__file__).resolve().parents[1]
LICENSE = "Apache-2.0"
# Markdown links and pictures, and HTML src/href attributes, with their target.
LINK_TARGET = re.compile(r"\]\(\s*<?([^)\s>]+)|\b(?:src|href)=[\"']([^\"']+)")
# pyarrow's own libraries, which only the module links.
ARROW_LIBRARIES = {"libarrow.so.1900", "libarrow_python.so.1900"}
ARROW_DIRECTORY = "pyarrow"


@dataclass(frozen=True)
class Distribution:
    name: str
    # The file names' prefix (the normalized name).
    prefix: str
    pyproject: Path
    # Its wheel's tags after cp312-abi3-, and the tag its symbols allow.
    wheel_tags: str
    platform: str
    # The extension modules, by their path in the wheel.
    modules: tuple[str, ...]
    # The libraries that come from outside the wheel.
    external: frozenset[str]


# The README's requirements name the glibc of these tags: change both together.
TOOLS = Distribution(
    name="kvar-stream",
    prefix="kvar_stream",
    pyproject=ROOT / "pyproject.toml",
    wheel_tags="manylinux_2_28_x86_64",
    platform="manylinux_2_28_x86_64",
    modules=("kvar_stream/_engine.abi3.so",),
    external=frozenset(),
)
MODULE = Distribution(
    name="kvar_stream_cpp",
    prefix="kvar_stream_cpp",
    pyproject=ROOT / "module" / "pyproject.toml",
    wheel_tags="manylinux_2_34_x86_64",
    platform="manylinux_2_34_x86_64",
    modules=("kvar_stream_cpp.abi3.so",),
    external=frozenset(ARROW_LIBRARIES),
)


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


def version_of(distribution: Distribution) -> str:
    version: str = tomllib.loads(distribution.pyproject.read_text())["project"]["version"]
    return version


def release_files() -> dict[Distribution, tuple[Path, Path]]:
    """Each distribution's wheel and sdist; dist/ must hold these four files
    and nothing else."""
    dist = ROOT / "dist"
    expected = {}
    for distribution in (TOOLS, MODULE):
        base = f"{distribution.prefix}-{version_of(distribution)}"
        expected[distribution] = (dist / f"{base}-cp312-abi3-{distribution.wheel_tags}.whl", dist / f"{base}.tar.gz")
    found = {path.name for path in dist.iterdir()} if dist.is_dir() else set()
    wanted = {path.name for pair in expected.values() for path in pair}
    if found != wanted:
        raise CheckFailed(f"dist/ holds {sorted(found)}, expected {sorted(wanted)} (run scripts/wheel.sh)")
    return expected


def check_metadata(wheel: Path, sdist: Path) -> None:
    run("twine", "--no-color", "check", "--strict", str(wheel), str(sdist))


def check_stable_abi(distribution: Distribution, wheel: Path) -> None:
    report = json.loads(run("abi3audit", "--strict", "--report", str(wheel)))
    # abi3audit names each shared object by its file name alone.
    scanned = {entry["name"]: entry["result"] for entry in report["specs"][str(wheel)]["wheel"]}
    expected = {posixpath.basename(module) for module in distribution.modules}
    if set(scanned) != expected:
        raise CheckFailed(f"abi3audit scanned {sorted(scanned)}, expected {sorted(expected)}")
    for name, result in scanned.items():
        if not result["is_abi3"] or result["non_abi3_symbols"] or result["future_abi3_objects"]:
            raise CheckFailed(f"{name} is not clean stable ABI: {result}")


def check_platform(distribution: Distribution, wheel: Path) -> None:
    run("auditwheel", "show", str(wheel))
    report = json.loads(run("auditwheel", "show", "--json", str(wheel), echo=False))
    # auditwheel show cannot be told about the module's Arrow libraries, left
    # out on purpose, so it calls that wheel linux_x86_64; the tag that the
    # symbol versions allow is the one that counts, with nothing else outside.
    if report["sym_tag"] != distribution.platform:
        raise CheckFailed(f"symbol versions allow {report['sym_tag']}, expected {distribution.platform}")
    if set(report["external_libs"]) != distribution.external:
        raise CheckFailed(
            f"libraries from outside the wheel: {sorted(report['external_libs'])}, "
            f"expected {sorted(distribution.external) or 'none'}"
        )


def dynamic_entries(shared_object: Path) -> dict[str, list[str]]:
    """The NEEDED, RUNPATH and RPATH entries that readelf -d lists (printed)."""
    listing = run("readelf", "-d", str(shared_object), echo=False)
    entries: dict[str, list[str]] = {"NEEDED": [], "RUNPATH": [], "RPATH": []}
    for tag, value in re.findall(r"\((NEEDED|RUNPATH|RPATH)\)\s+[^[]*\[([^]]*)\]", listing):
        entries[tag] += value.split(":") if tag != "NEEDED" else [value]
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


def check_wheel_contents(distribution: Distribution, wheel: Path) -> None:
    with tempfile.TemporaryDirectory() as unpacked, zipfile.ZipFile(wheel) as archive:
        binaries = [name for name in archive.namelist() if archive.read(name)[:4] == b"\x7fELF"]
        # A vendored copy of Arrow would be a second Arrow in the process.
        if sorted(binaries) != sorted(distribution.modules):
            raise CheckFailed(f"shared objects in the wheel: {sorted(binaries)}, expected {list(distribution.modules)}")
        for module in distribution.modules:
            entries = dynamic_entries(Path(archive.extract(module, unpacked)))
            print(f"{module}: readelf -d: NEEDED {entries['NEEDED']}, RUNPATH {entries['RUNPATH']}")
            arrow = {name for name in entries["NEEDED"] if name.startswith(("libarrow.", "libarrow_python."))}
            if not distribution.external:
                if arrow:
                    raise CheckFailed(f"{module} links {sorted(arrow)}: the tools must link no Arrow library")
                continue
            # (The linker drops libarrow where only libarrow_python is used directly.)
            if not arrow & ARROW_LIBRARIES:
                raise CheckFailed(f"{module} links neither of {sorted(ARROW_LIBRARIES)}")
            # RUNPATH rather than RPATH, so that LD_LIBRARY_PATH still takes precedence.
            if ARROW_DIRECTORY not in search_path_targets(module, entries["RUNPATH"]) or entries["RPATH"]:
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


def sdist_member(distribution: Distribution, sdist: Path, name: str) -> bytes:
    with tarfile.open(sdist) as archive:
        member = archive.extractfile(f"{distribution.prefix}-{version_of(distribution)}/{name}")
        if member is None:
            raise CheckFailed(f"{sdist.name} has no {name}")
        return member.read()


def check_license(distribution: Distribution, wheel: Path, sdist: Path) -> None:
    metadata, licenses = wheel_metadata(wheel)
    if metadata["License-Expression"] != LICENSE or metadata.get_all("License-File") != ["LICENSE"]:
        raise CheckFailed(
            f"the wheel declares License-Expression {metadata['License-Expression']!r} and "
            f"License-File {metadata.get_all('License-File')}, expected {LICENSE!r} and LICENSE"
        )
    text = (ROOT / "LICENSE").read_bytes()
    if licenses != {"LICENSE": text}:
        raise CheckFailed(f"the wheel's .dist-info/licenses/ holds {sorted(licenses)}, expected the checkout's LICENSE")
    pkg_info = email.message_from_bytes(sdist_member(distribution, sdist, "PKG-INFO"), policy=email.policy.compat32)
    if pkg_info["License-Expression"] != LICENSE:
        raise CheckFailed(f"the sdist declares License-Expression {pkg_info['License-Expression']!r}")
    if sdist_member(distribution, sdist, "LICENSE") != text:
        raise CheckFailed("the sdist's LICENSE is not the checkout's")
    print(f"License-Expression: {LICENSE}, LICENSE in the wheel's .dist-info/licenses/ and in the sdist")


def check_requirements(distribution: Distribution, wheel: Path) -> None:
    """The tools take any pyarrow from 14 on and the module only through
    their module extra (the test extra must not pull it in: the tests run
    beside pyarrow releases that the module cannot load); the module pins
    the pyarrow release whose libraries it links."""
    metadata, _ = wheel_metadata(wheel)
    requirements = [r.replace(" ", "") for r in metadata.get_all("Requires-Dist") or []]
    print("\n".join(f"Requires-Dist: {r}" for r in requirements))
    pyarrow = [r for r in requirements if re.match(r"pyarrow[<>=!~;]", r)]
    if distribution is MODULE:
        if [set(r.removeprefix("pyarrow").split(",")) for r in pyarrow] != [{">=19", "<20"}]:
            raise CheckFailed(f"the module requires {pyarrow}, expected pyarrow>=19,<20")
        return
    if pyarrow != ["pyarrow>=14"]:
        raise CheckFailed(f"the tools require {pyarrow}, expected pyarrow>=14 alone")
    module = [r for r in requirements if r.startswith(MODULE.name)]
    expected = f'{MODULE.name}=={version_of(MODULE)};extra=="module"'
    if module != [expected]:
        raise CheckFailed(f"the tools name the module as {module}, expected {expected}")


def check_python_314(wheel: Path) -> None:
    """pyarrow 19, 20 and 21 have no wheel for Python 3.14: the tools'
    requirements must resolve there from wheels alone."""
    with tempfile.TemporaryDirectory() as target:
        printed = run(
            sys.executable,
            "-m",
            "pip",
            "install",
            "--disable-pip-version-check",
            "--dry-run",
            "--ignore-installed",
            "--only-binary=:all:",
            "--python-version",
            "3.14",
            "--target",
            target,
            str(wheel),
            echo=False,
        )
    would = [line for line in printed.splitlines() if line.startswith("Would install")]
    print("\n".join(would) or printed)
    if not would or "pyarrow-" not in would[0]:
        raise CheckFailed("pip resolved no pyarrow for Python 3.14")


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


def check_sdist_contents(distribution: Distribution, sdist: Path) -> None:
    prefix = f"{distribution.prefix}-{version_of(distribution)}/"
    with tarfile.open(sdist) as archive:
        # (module/LICENSE is a link to LICENSE, and stays one.)
        packed = {member.name.removeprefix(prefix) for member in archive.getmembers() if not member.isdir()}
    if distribution is TOOLS:
        made_from = set(
            subprocess.run(
                ["git", "ls-files"], cwd=ROOT, capture_output=True, text=True, check=True
            ).stdout.splitlines()
        )
    else:
        made_from = {*tracked(SOURCES), *TOP}
    missing, stray = made_from - packed, packed - made_from - {"PKG-INFO"}
    print(f"{sdist.name}: {len(packed)} files")
    if missing or stray:
        raise CheckFailed(
            f"the sdist differs from the files it is made from: "
            f"missing {sorted(missing)}, not among them {sorted(stray)}"
        )


def checks_of(distribution: Distribution, wheel: Path, sdist: Path) -> list[tuple[str, Callable[[], None]]]:
    checks: list[tuple[str, Callable[[], None]]] = [
        ("metadata (twine check)", lambda: check_metadata(wheel, sdist)),
        ("stable ABI (abi3audit)", lambda: check_stable_abi(distribution, wheel)),
        ("platform tag (auditwheel show)", lambda: check_platform(distribution, wheel)),
        ("wheel contents and linking", lambda: check_wheel_contents(distribution, wheel)),
        ("requirements", lambda: check_requirements(distribution, wheel)),
        ("licence", lambda: check_license(distribution, wheel, sdist)),
        ("classifiers", lambda: check_classifiers(wheel)),
        ("links of the description", lambda: check_description_links(wheel)),
        ("sdist contents", lambda: check_sdist_contents(distribution, sdist)),
    ]
    if distribution is TOOLS:
        checks.append(("resolution for Python 3.14 (pip install --dry-run)", lambda: check_python_314(wheel)))
    return checks


def main() -> int:
    # The tools' reports and the failures below interleave in the order printed.
    sys.stdout.reconfigure(line_buffering=True)
    try:
        files = release_files()
    except CheckFailed as failure:
        print(f"FAILED: {failure}", file=sys.stderr)
        return 1
    failures = []
    for distribution, (wheel, sdist) in files.items():
        for title, check in checks_of(distribution, wheel, sdist):
            print(f"== {distribution.name}: {title}")
            try:
                check()
            except CheckFailed as failure:
                failures.append(f"{distribution.name}: {title}: {failure}")
    for failed in failures:
        print(f"FAILED: {failed}", file=sys.stderr)
    if not failures:
        print(f"release files checked: {', '.join(path.name for pair in files.values() for path in pair)}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
