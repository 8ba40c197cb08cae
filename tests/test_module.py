"""The module as a whole: import, its exported C functions, clean exit."""

import shutil
import subprocess
import sys
import textwrap
import tomllib
from importlib import metadata
from pathlib import Path

import pytest

import kvar_stream_cpp as kvar

DEVICE_FUNCTIONS = {
    "stream_packet_create_identifier", "stream_packet_parse_identifier",
    "stream_packet_create_data", "stream_packet_parse_data",
    "stream_packet_create_event", "stream_packet_parse_event",
    "stream_parameter_set_create", "stream_parameter_set_destroy",
    "stream_parameter_set_add", "stream_parameter_set_remove_by_index",
    "parameter_set_clear", "parameter_set_recalculate_hash",
}


def run_python(code, tmp_path):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)


def test_a_broken_pyarrow_fails_the_import_with_its_traceback_and_a_retry_succeeds(tmp_path):
    broken = tmp_path / "broken" / "pyarrow"
    broken.mkdir(parents=True)
    (broken / "__init__.py").write_text("raise ImportError('pyarrow is broken on purpose')\n")
    result = run_python(
        f"""
        import sys
        sys.path.insert(0, {str(broken.parent)!r})
        try:
            import kvar_stream_cpp
        except ImportError as error:
            print(str(error))
        else:
            raise SystemExit("the import should have failed")
        sys.path.pop(0)
        for name in [n for n in sys.modules if n == "pyarrow" or n.startswith("pyarrow.")]:
            del sys.modules[name]
        import kvar_stream_cpp
        print("retry:", kvar_stream_cpp.PrimitiveTypeDescriptor.get_by_name("u8"))
        """,
        tmp_path,
    )
    assert result.returncode == 0, result.stderr
    assert "Traceback (most recent call last):" in result.stdout
    assert str(broken / "__init__.py") in result.stdout
    assert "ImportError: pyarrow is broken on purpose" in result.stdout
    assert result.stdout.endswith("retry: PrimitiveTypeDescriptor(name=u8, size=1)\n")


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
    assert public == ["CompositeTypeDescriptor", "FixedSizeParameter", "KvarStreamStatistics",
                      "ParameterDescriptor", "ParameterMapDescriptor", "ParameterSet",
                      "PrimitiveTypeDescriptor", "StreamProcessor"]
    assert kvar.__doc__ is None


def test_the_installed_distribution_carries_the_projects_version():
    # The version lives in the package metadata only; the module itself has none.
    pyproject = tomllib.loads((Path(__file__).parents[1] / "pyproject.toml").read_text())
    assert metadata.version("kvar_stream_cpp") == pyproject["project"]["version"]


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm from binutils")
def test_the_shared_object_exports_the_device_library_and_the_entry_only():
    listing = subprocess.run(["nm", "-D", "--defined-only", kvar.__file__],
                             capture_output=True, text=True, check=True).stdout
    exported = {line.split()[-1] for line in listing.splitlines()}
    assert exported == DEVICE_FUNCTIONS | {"PyInit_kvar_stream_cpp"}


def test_the_installed_stubs_match_the_committed_ones():
    # A change of a signature or docstring shows up as a diff of this file.
    installed = Path(kvar.__file__).with_name("kvar_stream_cpp-stubs") / "__init__.pyi"
    committed = Path(__file__).parents[1] / "src" / "kvar_stream_cpp" / "kvar_stream_cpp.pyi"
    assert installed.read_text() == committed.read_text()


def test_the_module_shares_pyarrows_arrow_libraries():
    import pyarrow

    loaded = {line.split()[-1] for line in Path("/proc/self/maps").read_text().splitlines()
              if "/libarrow" in line}
    pyarrow_dir = Path(pyarrow.__file__).parent.resolve()
    assert loaded, "no Arrow library mapped"
    assert {Path(path).resolve().parent for path in loaded} == {pyarrow_dir}
