"""The line of a map file that holds a key such as ``parameters[3].type[1].name``.

Neither tomllib nor json tells where a value came from in a valid document,
so an error found after parsing is placed by going over the text again: JSON
with the json module's own scanner along the key path, TOML line by line
through its ``[table]`` and ``[[array]]`` headers.
"""

from __future__ import annotations

import json
import re

_COMPONENT = re.compile(r"([^.\[\]]+)|\[(\d+)\]")
_WHITESPACE = re.compile(r"[ \t\n\r]*")
_TOML_HEADER = re.compile(r"\s*(\[\[?)\s*([^\]#]*?)\s*\]\]?\s*(?:#.*)?\s*\Z")


def key_path(key: str) -> list[str | int]:
    """``parameters[3].name`` as ``["parameters", 3, "name"]``."""
    return [name if name else int(index) for name, index in _COMPONENT.findall(key)]


def locate(text: str, key: str, json_text: bool) -> int | None:
    """The 1-based line holding key (or the nearest enclosing table or array
    that could be found), or None when not even the first name is found."""
    path = key_path(key)
    if not path:
        return None
    offset = _json_offset(text, path) if json_text else _toml_offset(text, path)
    return None if offset is None else text.count("\n", 0, offset) + 1


def _json_offset(text: str, path: list[str | int]) -> int | None:
    """Follows path through the document; a repeated key is followed to its
    last occurrence, the one that json keeps."""
    # Values are only stepped over: integers are left as text, since one of
    # more digits than int() converts would end the walk.
    decoder = json.JSONDecoder(parse_int=str)

    def skip(at: int) -> int:
        match = _WHITESPACE.match(text, at)
        return match.end() if match else at

    found: int | None = None
    at = skip(0)
    try:
        for component in path:
            if isinstance(component, str):
                if text[at] != "{":
                    break
                at = skip(at + 1)
                target = None
                while text[at] == '"':
                    name, end = decoder.raw_decode(text, at)
                    value = skip(skip(end) + 1)
                    if name == component:
                        target = (at, value)
                    at = skip(decoder.raw_decode(text, value)[1])
                    if text[at] == ",":
                        at = skip(at + 1)
                if target is None:
                    break
                found, at = target
            else:
                if text[at] != "[":
                    break
                at = skip(at + 1)
                for _ in range(component):
                    at = skip(decoder.raw_decode(text, at)[1])
                    if text[at] != ",":
                        return found
                    at = skip(at + 1)
                if text[at] == "]":
                    break
                found = at
    except (IndexError, ValueError):
        pass
    return found


def _toml_offset(text: str, path: list[str | int]) -> int | None:
    """The header of the table that path starts in (the n-th [[name]] for
    name[n]), then the line of the next key inside it. Values deeper than
    that (inline tables and arrays) are placed on their key's line."""
    lines = text.splitlines(keepends=True)
    starts = [0]
    for line in lines:
        starts.append(starts[-1] + len(line))
    headers = [
        (number, match[1], _unquote(match[2]))
        for number, line in enumerate(lines)
        if (match := _TOML_HEADER.match(line))
    ]

    top = path[0]
    section: tuple[int, int] | None = None
    rest = path[1:]
    if len(path) > 1 and isinstance(path[1], int):
        arrays = [number for number, kind, name in headers if kind == "[[" and name == top]
        if path[1] < len(arrays):
            section, rest = _section(arrays[path[1]], headers, len(lines)), path[2:]
    else:
        tables = [number for number, kind, name in headers if kind == "[" and name == top]
        if tables:
            section = _section(tables[0], headers, len(lines))
    if section is None:
        # A key of the root table (written inline, as `parameters = [...]`).
        root_end = headers[0][0] if headers else len(lines)
        root_key = _key_line(lines, 0, root_end, str(top))
        return None if root_key is None else starts[root_key]
    header, end = section
    if rest and isinstance(rest[0], str):
        inner_key = _key_line(lines, header + 1, end, rest[0])
        if inner_key is not None:
            return starts[inner_key]
    return starts[header]


def _section(header: int, headers: list[tuple[int, str, str]], count: int) -> tuple[int, int]:
    """The lines from a header up to the next header."""
    following = [number for number, _, _ in headers if number > header]
    return header, following[0] if following else count


def _key_line(lines: list[str], start: int, end: int, key: str) -> int | None:
    pattern = re.compile(rf"\s*(?:{re.escape(key)}|\"{re.escape(key)}\"|'{re.escape(key)}')\s*=")
    return next((number for number in range(start, end) if pattern.match(lines[number])), None)


def _unquote(name: str) -> str:
    return name[1:-1] if len(name) >= 2 and name[0] == name[-1] and name[0] in "\"'" else name
