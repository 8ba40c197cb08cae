# Sourced by the scripts that run against the release wheel (after
# scripts/pythons.sh and scripts/release_tools.sh).
#
# test_venv PYTHON: prints the path of .venv/test-<version>, a virtual
# environment of that interpreter holding the wheel in dist/ with its test
# extra (run ensure_release_files first). An environment is kept for as long
# as its interpreter and the wheel's requirements stay the same, and only the
# wheel is installed again; otherwise it is made anew, so that nothing a
# dropped requirement brought in stays behind to hide it. What pip installs
# is byte-compiled by compileall on both cores rather than by pip on one
# (about 20 s instead of 30 for the test extra); compiled ahead either way,
# because with PYTHONDONTWRITEBYTECODE set, every test's interpreter would
# compile its imports again.
test_venv() {
  local python=$1 version venv wheel wanted
  version=$("$python" -c 'import sys; print(f"{sys.version_info[0]}.{sys.version_info[1]}")')
  venv=.venv/test-$version
  wheel=$(ls dist/kvar_stream_cpp-*-cp312-abi3-*.whl)
  wanted=$("$python" - "$wheel" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as wheel:
    metadata = next(name for name in wheel.namelist() if name.endswith(".dist-info/METADATA"))
    requirements = [line for line in wheel.read(metadata).decode().splitlines()
                    if line.startswith(("Requires-Dist:", "Provides-Extra:"))]
print(sys.executable, sys.version, *requirements, sep="\n")
EOF
  )
  local install=(-m pip install --quiet --no-compile --disable-pip-version-check) digest packages
  digest=$(sha256sum "$wheel" | cut -d' ' -f1)
  if [ "$(cat "$venv/requirements.stamp" 2>/dev/null)" != "$wanted" ]; then
    echo "== making $venv: $(basename "$wheel") with its test extra" >&2
    rm -rf "$venv"
    "$python" -m venv "$venv"
    "$venv/bin/python" "${install[@]}" "$wheel[test]" >&2
    packages=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
    # A package's own unparsable test data is not this project's failure.
    "$venv/bin/python" -m compileall -q -j 0 "$packages" >/dev/null || true
    echo "$wanted" >"$venv/requirements.stamp"
  elif [ "$(cat "$venv/wheel.sha256" 2>/dev/null)" != "$digest" ]; then
    echo "== reusing $venv (same interpreter and requirements), installing $(basename "$wheel")" >&2
    "$venv/bin/python" "${install[@]}" --no-deps --force-reinstall "$wheel" >&2
    packages=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
    "$venv/bin/python" -m compileall -q -j 0 "$packages/kvar_stream" >/dev/null
  else
    echo "== reusing $venv, which holds $(basename "$wheel") already" >&2
  fi
  echo "$digest" >"$venv/wheel.sha256"
  echo "$venv"
}
