"""The decoding module is optional: what the package reads off an installation
before it loads the module, what a user sees when the module or its pyarrow
is missing, and the versions that --version names."""

import importlib.metadata
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from conftest import require_module

from kvar_stream import _requirements
from kvar_stream._requirements import PYARROW_MAJOR, module_problem

NEEDS = f"kvar_stream_cpp needs pyarrow {PYARROW_MAJOR}.x; this environment "
MISSING = "this needs the decoding module kvar_stream_cpp, which is not installed here. Install it with: "


def site(directory: Path, pyarrow: str | None, package: bool = True, module: str | None = "0.1.0") -> Path:
    """A site-packages directory holding pyarrow (a package that refuses to
    be imported) with metadata of that version, or without metadata when
    None; and the module with metadata of its version, or as a file alone
    when module is "", or not at all when None."""
    directory.mkdir()
    if pyarrow is not None:
        (directory / f"pyarrow-{pyarrow}.dist-info").mkdir()
        (directory / f"pyarrow-{pyarrow}.dist-info" / "METADATA").write_text(f"Name: pyarrow\nVersion: {pyarrow}\n")
    if package:
        (directory / "pyarrow").mkdir()
        (directory / "pyarrow" / "__init__.py").write_text("raise ImportError('the fake pyarrow was imported')\n")
    if module:
        (directory / f"kvar_stream_cpp-{module}.dist-info").mkdir()
    if module is not None:
        (directory / "kvar_stream_cpp.abi3.so").write_bytes(b"")
    return directory


@pytest.mark.parametrize(
    ("pyarrow", "package", "module", "found"),
    [
        ("26.0.1", True, "0.1.0", f"{NEEDS}has 26.0.1. Install it with: "),
        ("18.1.0", True, "0.1.0", f"{NEEDS}has 18.1.0. Install it with: "),
        (f"{PYARROW_MAJOR}.9.0", True, "0.1.0", None),
        (None, True, "0.1.0", None),
        (None, False, "0.1.0", f"{NEEDS}has no pyarrow. Install it with: "),
        (f"{PYARROW_MAJOR}.0.1", True, "", None),
        ("26.0.1", True, None, MISSING),
    ],
    ids=["newer", "older", "same-major", "no-metadata", "no-pyarrow", "module-without-metadata", "no-module"],
)
def test_the_first_installation_on_the_path_decides(tmp_path, pyarrow, package, module, found):
    empty = site(tmp_path / "empty", None, package=False, module=None)
    first = site(tmp_path / "first", pyarrow, package, module)
    paths = [str(tmp_path / "no-such-directory"), str(empty), str(first)]
    if package:
        # A pyarrow that fits, later on the path, does not hide the first.
        later = site(tmp_path / "later", f"{PYARROW_MAJOR}.0.1", module=None if module is None else "0.1.0")
        paths.append(str(later))
    problem = module_problem(paths)
    if found is None:
        assert problem is None
    else:
        assert problem.startswith(found), problem
        install = (
            '-m pip install "kvar-stream[module]"' if found == MISSING else f'-m pip install "pyarrow>={PYARROW_MAJOR}'
        )
        assert install in problem


# What importing a part of the package raised, and which of pyarrow and the
# native modules were loaded by then.
IMPORT_REPORT = textwrap.dedent("""
    import importlib, sys
    for name in ("kvar_stream", "kvar_stream.cli.decode", "kvar_stream.descriptors"):
        try:
            importlib.import_module(name)
            print(f"{name}: imported")
        except ImportError as error:
            print(f"{name}: ImportError: {error}")
    print(sorted(m for m in ("pyarrow", "kvar_stream_cpp") if m in sys.modules))
""")


def test_the_tools_import_beside_any_pyarrow_and_the_module_is_checked_before_it_loads(tmp_path):
    first = site(tmp_path / "site", "26.0.1")
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join([str(first), os.environ.get("PYTHONPATH", "")])}
    result = subprocess.run(
        [sys.executable, "-c", IMPORT_REPORT],
        capture_output=True,
        text=True,
        env=environment,
        cwd=tmp_path,
        timeout=120,
    )
    *imports, loaded = result.stdout.splitlines()
    assert imports[:2] == ["kvar_stream: imported", "kvar_stream.cli.decode: imported"]
    assert imports[2].startswith(
        f"kvar_stream.descriptors: ImportError: {NEEDS}has 26.0.1. Install it with: {sys.executable} -m pip install "
    )
    assert loaded == "[]"


@pytest.mark.parametrize(
    ("argv", "orig_argv"),
    [
        (["script.py"], ["python", "script.py"]),
        (["/venv/bin/kvar-stream"], None),
        (["x"], ["python", "-m", "kvar_stream"]),
    ],
    ids=["library", "console-script", "python-m"],
)
def test_a_missing_module_names_the_extra_that_brings_it(tmp_path, monkeypatch, argv, orig_argv):
    monkeypatch.setattr(sys, "path", [str(tmp_path)])
    monkeypatch.setattr(sys, "argv", argv)
    monkeypatch.setattr(sys, "orig_argv", orig_argv or ["python", *argv])
    expected = f'{MISSING}{sys.executable} -m pip install "kvar-stream[module]"'
    if argv == ["script.py"]:
        with pytest.raises(ImportError) as raised:
            _requirements.require_module()
        assert (str(raised.value), raised.value.name) == (expected, "kvar_stream_cpp")
    else:
        # The command says it in one line, without a traceback.
        with pytest.raises(SystemExit) as raised:
            _requirements.require_module()
        assert raised.value.code == f"kvar-stream: error: {expected}"


def test_the_checked_release_is_the_one_the_module_depends_on():
    require_module()
    requirements = [
        r.replace(" ", "") for r in importlib.metadata.requires("kvar_stream_cpp") or [] if r.startswith("pyarrow")
    ]
    assert len(requirements) == 1, requirements
    bounds = set(requirements[0].removeprefix("pyarrow").split(","))
    assert bounds == {f">={PYARROW_MAJOR}", f"<{PYARROW_MAJOR + 1}"}


@pytest.mark.parametrize(
    ("versions", "printed"),
    [
        ({"kvar-stream": "1.2.3", "kvar_stream_cpp": "4.5.6"}, "kvar-stream 1.2.3 (kvar_stream_cpp 4.5.6)\n"),
        ({"kvar-stream": "1.2.3"}, "kvar-stream 1.2.3\n"),
    ],
    ids=["with-module", "tools-alone"],
)
def test_version_names_the_module_when_it_is_installed(monkeypatch, capsys, versions, printed):
    from kvar_stream.cli import parser

    def version(distribution):
        if distribution not in versions:
            raise importlib.metadata.PackageNotFoundError(distribution)
        return versions[distribution]

    monkeypatch.setattr(importlib.metadata, "version", version)
    with pytest.raises(SystemExit) as raised:
        parser().parse_args(["--version"])
    assert raised.value.code == 0
    assert capsys.readouterr().out == printed


def test_version_is_read_from_the_installed_distribution(capsys):
    from kvar_stream.cli import parser

    with pytest.raises(SystemExit):
        parser().parse_args(["--version"])
    assert capsys.readouterr().out.startswith(f"kvar-stream {importlib.metadata.version('kvar-stream')}")
