"""Writes the source tree of the module's distribution, kvar_stream_cpp, into a
directory, from which ``python -m build`` makes its sdist and wheel
(scripts/wheel.sh).

Usage: module_tree.py DIRECTORY

The module is built from this repository's CMakeLists.txt with
KVAR_STREAM_BUILD=module, which needs only the device library and the
decoding core with its bindings. The tree holds those sources, the
CMakeLists.txt, and module/'s pyproject.toml, README.md and LICENSE at its
top: there its pyproject.toml builds from the sdist with the sources beside
it. DIRECTORY is emptied first. Files are taken as git tracks them (or would
track them), from the working tree.
"""

import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
#: The repository's files and directories that the module's build reads.
SOURCES = ("CMakeLists.txt", "src/embedded_kvar_stream", "src/kvar_stream_cpp")
#: module/'s own files, which go to the tree's top.
TOP = ("pyproject.toml", "README.md", "LICENSE")


def tracked(paths: tuple[str, ...]) -> list[str]:
    listed = subprocess.run(
        ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard", "--", *paths],
        cwd=ROOT,
        capture_output=True,
        check=True,
    ).stdout
    # A file deleted in the working tree but still in the index is gone.
    return sorted(name for name in listed.decode().split("\0") if name and (ROOT / name).is_file())


def write_tree(destination: Path) -> list[str]:
    if destination.exists():
        shutil.rmtree(destination)
    destination.mkdir(parents=True)
    written = []
    for name in tracked(SOURCES):
        (destination / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, destination / name)
        written.append(name)
    for name in TOP:
        # module/LICENSE links to the repository's; the tree gets the file.
        shutil.copy2((ROOT / "module" / name).resolve(), destination / name)
        written.append(name)
    return written


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    files = write_tree(Path(sys.argv[1]))
    print(f"{sys.argv[1]}: {len(files)} files of the module's distribution")
