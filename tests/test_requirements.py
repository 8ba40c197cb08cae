"""The pyarrow release check that runs before the native modules load: what it
reads off an installation, and what a user sees when another pyarrow comes
first on the import path."""

import os
import subprocess
import sys
import textwrap
from importlib import metadata
from pathlib import Path

import pytest

from kvar_stream._requirements import PYARROW_MAJOR, pyarrow_problem

NEEDS = f"kvar_stream_cpp needs pyarrow {PYARROW_MAJOR}.x; this environment "
INSTALL = f'-m pip install "pyarrow>={PYARROW_MAJOR},<{PYARROW_MAJOR + 1}"'


def site(directory: Path, version: str | None, package: bool = True) -> Path:
    """A site-packages directory holding pyarrow (a package that refuses to be
    imported) with metadata of that version, or without metadata when None."""
    directory.mkdir()
    if version is not None:
        (directory / f"pyarrow-{version}.dist-info").mkdir()
        (directory / f"pyarrow-{version}.dist-info" / "METADATA").write_text(f"Name: pyarrow\nVersion: {version}\n")
    if package:
        (directory / "pyarrow").mkdir()
        (directory / "pyarrow" / "__init__.py").write_text("raise ImportError('the fake pyarrow was imported')\n")
    return directory


@pytest.mark.parametrize(
    ("version", "package", "found"),
    [
        ("26.0.1", True, "has 26.0.1"),
        ("18.1.0", True, "has 18.1.0"),
        (f"{PYARROW_MAJOR}.9.0", True, None),
        (None, True, None),
        (None, False, "has no pyarrow"),
    ],
    ids=["newer", "older", "same-major", "no-metadata", "missing"],
)
def test_the_first_installation_on_the_path_decides(tmp_path, version, package, found):
    empty = site(tmp_path / "empty", None, package=False)
    first = site(tmp_path / "first", version, package)
    paths = [str(tmp_path / "no-such-directory"), str(empty), str(first)]
    if package:
        # One that fits, later on the path, does not hide the first.
        paths.append(str(site(tmp_path / "later", f"{PYARROW_MAJOR}.0.1")))
    problem = pyarrow_problem(paths)
    if found is None:
        assert problem is None
    else:
        assert problem.startswith(f"{NEEDS}{found}. Install it with: ")
        assert INSTALL in problem


# What importing the package raised, and which of pyarrow and the native
# modules were loaded by then.
IMPORT_REPORT = textwrap.dedent("""
    import sys
    try:
        import kvar_stream.cli.decode
        print("imported")
    except ImportError as error:
        print(f"ImportError: {error}")
    print(sorted(m for m in ("pyarrow", "kvar_stream_cpp", "kvar_stream._engine") if m in sys.modules))
""")


def run_with_pyarrow_first(tmp_path, version, arguments):
    """Runs a fresh interpreter with a pyarrow of that version first on its path."""
    first = site(tmp_path / "site", version)
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join([str(first), os.environ.get("PYTHONPATH", "")])}
    return subprocess.run(arguments, capture_output=True, text=True, env=environment, cwd=tmp_path, timeout=120)


def test_importing_any_part_of_the_package_names_the_release_needed_before_loading_anything(tmp_path):
    result = run_with_pyarrow_first(tmp_path, "26.0.1", [sys.executable, "-c", IMPORT_REPORT])
    message, loaded = result.stdout.splitlines()
    assert message.startswith(f"ImportError: {NEEDS}has 26.0.1. Install it with: {sys.executable} {INSTALL}")
    assert loaded == "[]"


def console_script():
    script = Path(sys.executable).with_name("kvar-stream")
    if not script.exists():
        pytest.skip(f"no kvar-stream script beside {sys.executable}")
    return [str(script)]


@pytest.mark.parametrize(
    "command", [lambda: [sys.executable, "-m", "kvar_stream"], console_script], ids=["python-m", "console-script"]
)
def test_the_command_exits_with_one_line_instead_of_a_traceback(tmp_path, command):
    result = run_with_pyarrow_first(tmp_path, "26.0.1", [*command(), "decode", "--help"])
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.startswith(f"kvar-stream: error: {NEEDS}has 26.0.1. Install it with: ")
    assert result.stderr.count("\n") == 1


def test_the_checked_release_is_the_one_the_package_depends_on():
    requirements = [r.replace(" ", "") for r in metadata.requires("kvar_stream_cpp") or [] if r.startswith("pyarrow")]
    assert len(requirements) == 1, requirements
    bounds = set(requirements[0].removeprefix("pyarrow").split(","))
    assert bounds == {f">={PYARROW_MAJOR}", f"<{PYARROW_MAJOR + 1}"}
