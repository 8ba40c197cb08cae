# Sourced by the scripts that format and check the sources (after
# scripts/pythons.sh). lint_tools makes the virtual environment .venv/lint
# once, keeps the pinned formatters and type checkers installed in it, and
# puts its bin directory first on PATH.
lint_tools() {
  local venv=.venv/lint
  [ -x "$venv/bin/python" ] || "$(newest_python)" -m venv "$venv"
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check \
    ruff==0.17.7 clang-format==23.1.3 mypy==2.4.1 pyright==1.1.414
  PATH="$PWD/$venv/bin:$PATH"
}
