# Sourced by the other scripts. find_pythons prints one interpreter per Python
# minor version from 3.12 on, oldest first: those on PATH, else those that
# pyenv keeps (its shims fail unless a version is selected, so every candidate
# is asked for its version rather than trusted by name).
find_pythons() {
  local candidates=() seen=" " python version
  for version in 3.12 3.13 3.14 3.15; do
    candidates+=("$(command -v "python$version" 2>/dev/null)")
  done
  candidates+=("$(command -v python3 2>/dev/null)")
  candidates+=("${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.1[2-9]*/bin/python3)
  for python in "${candidates[@]}"; do
    [ -x "$python" ] || continue
    # Free-threaded builds cannot load a stable-ABI module.
    version=$("$python" -c 'import sys, sysconfig; v = sys.version_info
if v >= (3, 12) and not sysconfig.get_config_var("Py_GIL_DISABLED"): print(f"{v[0]}.{v[1]}")' 2>/dev/null) || continue
    [ -n "$version" ] || continue
    case "$seen" in *" $version "*) continue ;; esac
    seen="$seen$version "
    echo "$version $python"
  done | sort -V | cut -d' ' -f2-
}

# The newest interpreter, for building.
newest_python() {
  local python
  python=$(find_pythons | tail -n 1)
  if [ -z "$python" ]; then
    echo "No Python 3.12 or later found (looked on PATH and under pyenv)." >&2
    return 1
  fi
  echo "$python"
}

# require_pythons VERSION...: fails naming each minor version that
# find_pythons does not find.
require_pythons() {
  local found required missing=()
  found=$(for python in $(find_pythons); do
    "$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])'
  done)
  for required in "$@"; do
    grep -qx "$required" <<<"$found" || missing+=("$required")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Python ${missing[*]} required but not found (looked on PATH and under pyenv)" >&2
    return 1
  fi
}
