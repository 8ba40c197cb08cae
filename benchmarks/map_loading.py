"""How the time to load a map grows with the members of a struct parameter
and with the parameters of a set.

Both used to cost O(N^2): every member (and every id of a set) was compared
with all before it, 11 to 14 s for a struct of 20,000 members. Prints the
time to load maps of N and 4N of each, and the ratio, which is about 4 where
loading is linear and about 16 where it is quadratic.
"""

import json
import time

from kvar_stream.mapfile import loads_map


def wide_struct(count: int) -> str:
    members = [{"name": f"m{number}", "type": "u8"} for number in range(count)]
    return json.dumps({"parameters": [{"id": 1, "name": "wide", "type": members}]})


def long_set(count: int) -> str:
    return json.dumps(
        {
            "parameters": [{"id": number, "name": f"p{number}", "type": "u8"} for number in range(count)],
            "sets": [{"name": "all", "parameters": list(range(count))}],
        }
    )


def best_of(text: str, repeat: int = 3) -> float:
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        loads_map(text, "map.json")
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    count = 20_000
    for label, build in (("struct members", wide_struct), ("set parameters", long_set)):
        small, large = best_of(build(count)), best_of(build(4 * count))
        print(
            f"{label}: {count:,} in {small:.3f} s, {4 * count:,} in {large:.3f} s, ratio {large / small:.1f} "
            "(4 linear, 16 quadratic)"
        )


if __name__ == "__main__":
    main()
