"""Start-up cost of the package and its engine, against importing pyarrow in
the same environment, for each interpreter given (e.g. the environments of
two builds, compared in one run). Each figure is the median of 21 fresh
processes, taken in turns so that the machine's load falls on all alike.
Usage: python benchmarks/imports.py PYTHON [PYTHON ...]
"""

import statistics
import subprocess
import sys
import time

STATEMENTS = {
    "python alone": "pass",
    "import pyarrow": "import pyarrow",
    "import kvar_stream + engine": "import kvar_stream, kvar_stream._engine",
    "kvar-stream --help": "import sys; sys.argv = ['kvar-stream', '--help']; from kvar_stream.cli import main; main()",
}
RUNS = 21


def seconds(python, statement):
    start = time.perf_counter()
    subprocess.run([python, "-c", statement], check=True, stdout=subprocess.DEVNULL)
    return time.perf_counter() - start


def main():
    pythons = sys.argv[1:] or [sys.executable]
    runs = {(python, name): [] for python in pythons for name in STATEMENTS}
    for _ in range(RUNS):
        for python in pythons:
            for name, statement in STATEMENTS.items():
                runs[python, name].append(seconds(python, statement))
    for python in pythons:
        print(python)
        pyarrow = statistics.median(runs[python, "import pyarrow"])
        for name in STATEMENTS:
            median = statistics.median(runs[python, name])
            print(f"  {name:30s} {median * 1e3:7.1f} ms  {median / pyarrow:5.2f}x import pyarrow")


if __name__ == "__main__":
    main()
