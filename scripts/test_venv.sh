# Sourced by the scripts that run against the release wheels (after
# scripts/pythons.sh and scripts/release_tools.sh).
#
# The pyarrow releases the checks install: the newest, the one the module
# links, and the oldest the tools support.
PYARROW_NEWEST=26.0.1
PYARROW_MODULE=19.0.1
PYARROW_OLDEST=14.0.2

# test_venv PYTHON [PYARROW]: prints the path of .venv/test-<version>, or
# .venv/test-<version>-pyarrow<PYARROW>, a virtual environment of that
# interpreter holding the tools' wheel in dist/ with its test extra (run
# ensure_release_files first). With PYARROW, that pyarrow release is
# installed first, and installing the tools must leave it as it is; with
# pyarrow 19 the module's wheel is installed too, and with a pyarrow older
# than 16 (built against numpy 1) numpy stays below 2. An environment is kept
# for as long as its interpreter, its pyarrow and the wheels' requirements
# stay the same, and only the wheels are installed again; otherwise it is made
# anew, so that nothing a dropped requirement brought in stays behind to hide
# it. What pip installs is byte-compiled by compileall on both cores rather
# than by pip on one (about 20 s instead of 30 for the test extra); compiled
# ahead either way, because with PYTHONDONTWRITEBYTECODE set, every test's
# interpreter would compile its imports again.
test_venv() {
  local python=$1 pyarrow=${2:-} version venv wheels=() wanted pins=()
  version=$("$python" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
  venv=.venv/test-$version${pyarrow:+-pyarrow$pyarrow}
  wheels=("$(ls dist/kvar_stream-*-cp312-abi3-*.whl)")
  if [ -n "$pyarrow" ]; then
    pins=("pyarrow==$pyarrow")
    [ "${pyarrow%%.*}" -ge 16 ] || pins+=("numpy<2")
    [ "${pyarrow%%.*}" != 19 ] || wheels+=("$(ls dist/kvar_stream_cpp-*-cp312-abi3-*.whl)")
  fi
  wanted=$("$python" - "${pins[@]}" -- "${wheels[@]}" <<'EOF'
import sys, zipfile
separator = sys.argv.index("--")
pins, wheels = sys.argv[1:separator], sys.argv[separator + 1 :]
requirements = []
for path in wheels:
    with zipfile.ZipFile(path) as wheel:
        metadata = next(name for name in wheel.namelist() if name.endswith(".dist-info/METADATA"))
        requirements += [line for line in wheel.read(metadata).decode().splitlines()
                         if line.startswith(("Name:", "Requires-Dist:", "Provides-Extra:"))]
print(sys.executable, sys.version, *pins, *requirements, sep="\n")
EOF
  )
  local install=(-m pip install --quiet --no-compile --disable-pip-version-check) digest packages
  digest=$(cat "${wheels[@]}" | sha256sum | cut -d' ' -f1)
  if [ "$(cat "$venv/requirements.stamp" 2>/dev/null)" != "$wanted" ]; then
    echo "== making $venv: $(basename "${wheels[0]}") with its test extra${pyarrow:+ beside pyarrow $pyarrow}" >&2
    rm -rf "$venv"
    "$python" -m venv "$venv"
    [ ${#pins[@]} -eq 0 ] || "$venv/bin/python" "${install[@]}" "${pins[@]}" >&2
    # Without the pyarrow pin, as a user installs them: pip must keep the
    # pyarrow it finds (checked below). numpy's pin stays.
    "$venv/bin/python" "${install[@]}" "${wheels[0]}[test]" "${wheels[@]:1}" "${pins[@]:1}" >&2
    packages=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
    # A package's own unparsable test data is not this project's failure.
    "$venv/bin/python" -m compileall -q -j 0 "$packages" >/dev/null || true
    echo "$wanted" >"$venv/requirements.stamp"
  elif [ "$(cat "$venv/wheel.sha256" 2>/dev/null)" != "$digest" ]; then
    echo "== reusing $venv (same interpreter and requirements), installing the wheels" >&2
    "$venv/bin/python" "${install[@]}" --no-deps --force-reinstall "${wheels[@]}" >&2
    packages=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
    "$venv/bin/python" -m compileall -q -j 0 "$packages/kvar_stream" >/dev/null
  else
    echo "== reusing $venv, which holds the wheels already" >&2
  fi
  if [ -n "$pyarrow" ]; then
    local installed
    installed=$("$venv/bin/python" -c 'from importlib.metadata import version; print(version("pyarrow"))')
    if [ "$installed" != "$pyarrow" ]; then
      echo "installing the tools into $venv changed pyarrow $pyarrow to $installed" >&2
      return 1
    fi
  fi
  echo "$digest" >"$venv/wheel.sha256"
  echo "$venv"
}
