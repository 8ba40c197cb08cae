"""The module as a whole: import, its exported C functions, clean exit."""

import importlib.machinery
import json
import shutil
import subprocess
import tomllib
from importlib import metadata
from pathlib import Path

import pytest
from conftest import require_module, run_python

kvar = require_module()

DEVICE_FUNCTIONS = {
    "stream_packet_create_identifier",
    "stream_packet_parse_identifier",
    "stream_packet_create_data",
    "stream_packet_parse_data",
    "stream_packet_create_event",
    "stream_packet_parse_event",
    "stream_parameter_set_create",
    "stream_parameter_set_destroy",
    "stream_parameter_set_add",
    "stream_parameter_set_remove_by_index",
    "parameter_set_clear",
    "parameter_set_recalculate_hash",
}


# How pyarrow is broken in the child (stub: a directory that may hold a pyarrow
# package of its own), how the break is undone, and how the ImportError renders
# pyarrow's error: "traceback" for one raised by Python code (which alone has
# frames), "plain" for one raised by the import machinery, "text" when Python's
# traceback module is unavailable too.
FORGET_STUB = "sys.path.remove(stub); forget_pyarrow()"
BROKEN_PYARROW = {
    "init-raises": ("sys.path.insert(0, stub)", FORGET_STUB, "traceback"),
    "pyarrow-is-none": ('sys.modules["pyarrow"] = None', 'del sys.modules["pyarrow"]', "plain"),
    "lib-is-none": (
        'import pyarrow; lib = sys.modules["pyarrow.lib"]; sys.modules["pyarrow.lib"] = None',
        'sys.modules["pyarrow.lib"] = lib',
        "plain",
    ),
    "stub-without-lib": ("sys.path.insert(0, stub)", FORGET_STUB, "plain"),
    "lib-fails-to-load": ("sys.path.insert(0, stub)", FORGET_STUB, "plain"),
    "no-traceback-module": (
        'sys.modules["pyarrow"] = sys.modules["traceback"] = None',
        'del sys.modules["pyarrow"], sys.modules["traceback"]',
        "text",
    ),
}


@pytest.mark.parametrize("how", BROKEN_PYARROW)
def test_a_broken_pyarrow_fails_the_import_with_its_error_and_a_retry_succeeds(tmp_path, how):
    brokenness, repair, rendering = BROKEN_PYARROW[how]
    package = tmp_path / "stub" / "pyarrow"
    package.mkdir(parents=True)
    init = package / "__init__.py"
    init.write_text("raise ImportError('pyarrow is broken on purpose')\n" if how == "init-raises" else "")
    if how == "lib-fails-to-load":
        (package / f"lib{importlib.machinery.EXTENSION_SUFFIXES[0]}").write_bytes(b"not a shared object")
    result = run_python(
        f"""
        import importlib, json, sys
        stub = {str(package.parent)!r}

        def forget_pyarrow():
            for name in [n for n in sys.modules if n == "pyarrow" or n.startswith("pyarrow.")]:
                del sys.modules[name]

        {brokenness}
        try:
            importlib.import_module("pyarrow.lib")
        except ImportError as error:
            cause = {{"type": type(error).__name__, "text": str(error)}}
        else:
            raise SystemExit("pyarrow is not broken")
        try:
            import kvar_stream_cpp
        except ImportError as error:
            message = str(error)
        else:
            raise SystemExit("the import should have failed")
        {repair}
        import kvar_stream_cpp
        retry = repr(kvar_stream_cpp.PrimitiveTypeDescriptor.get_by_name("u8"))
        print(json.dumps({{"cause": cause, "message": message, "retry": retry}}))
        """,
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    outcome = json.loads(result.stdout)
    message, cause = outcome["message"], outcome["cause"]
    if rendering == "text":
        assert message == cause["text"]
    else:
        assert message.endswith(f"{cause['type']}: {cause['text']}\n")
        assert ("Traceback (most recent call last):" in message) == (rendering == "traceback")
    if rendering == "traceback":
        assert str(init) in message
    assert outcome["retry"] == "PrimitiveTypeDescriptor(name=u8, size=1)"


def test_the_module_exits_without_leak_reports(tmp_path):
    result = run_python(
        """
        import kvar_stream_cpp as kvar
        m = kvar.ParameterMapDescriptor({1: kvar.PrimitiveTypeDescriptor.get_by_name("u8")})
        p = kvar.StreamProcessor(m)
        stats = p.statistics
        table = kvar.ParameterSet(1, 0, m).flush_to_arrow_table()
        """,
        tmp_path,
    )
    assert result.returncode == 0
    assert result.stderr == ""


def test_the_module_lists_its_classes_only():
    public = sorted(name for name in dir(kvar) if not name.startswith("__"))
    assert public == [
        "CompositeTypeDescriptor",
        "FixedSizeParameter",
        "KvarStreamStatistics",
        "ParameterDescriptor",
        "ParameterMapDescriptor",
        "ParameterSet",
        "PrimitiveTypeDescriptor",
        "StreamProcessor",
    ]
    assert kvar.__doc__ is None


def test_the_installed_distribution_carries_the_projects_version():
    # The version lives in the package metadata only; the module itself has none.
    pyproject = tomllib.loads((Path(__file__).parents[1] / "pyproject.toml").read_text())
    assert metadata.version("kvar_stream_cpp") == pyproject["project"]["version"]


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm from binutils")
def test_the_shared_object_exports_the_device_library_and_the_entry_only():
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", kvar.__file__], capture_output=True, text=True, check=True
    ).stdout
    exported = {line.split()[-1] for line in listing.splitlines()}
    assert exported == DEVICE_FUNCTIONS | {"PyInit_kvar_stream_cpp"}


def test_the_installed_stubs_match_the_committed_ones():
    # A change of a signature or docstring shows up as a diff of this file.
    installed = Path(kvar.__file__).with_name("kvar_stream_cpp-stubs") / "__init__.pyi"
    committed = Path(__file__).parents[1] / "src" / "kvar_stream_cpp" / "kvar_stream_cpp.pyi"
    assert installed.read_text() == committed.read_text()


def test_the_engines_installed_stub_matches_the_committed_one():
    from kvar_stream import _engine

    installed = Path(_engine.__file__).with_name("_engine.pyi")
    committed = Path(__file__).parents[1] / "src" / "kvar_stream_engine" / "_engine.pyi"
    assert installed.read_text() == committed.read_text()


def test_the_module_shares_pyarrows_arrow_libraries():
    import pyarrow

    loaded = {line.split()[-1] for line in Path("/proc/self/maps").read_text().splitlines() if "/libarrow" in line}
    pyarrow_dir = Path(pyarrow.__file__).parent.resolve()
    assert loaded, "no Arrow library mapped"
    assert {Path(path).resolve().parent for path in loaded} == {pyarrow_dir}
