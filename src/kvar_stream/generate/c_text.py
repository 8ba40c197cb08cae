"""Text in C files: map text made safe for comments, comments wrapped to the
page, signatures wrapped under their first parameter, numbers as literals."""

from __future__ import annotations

import re

from .common import one_line

WIDTH = 100

#: The trigraphs C11 still reads (??/ is a backslash, and at the end of a
#: line it would join the next one).
_TRIGRAPH = re.compile(r"\?(?=\?[=/'()!<>-])")


def safe(text: str) -> str:
    """Map text for a C comment: on one line, unable to end the comment or to
    open another inside it, and without trigraphs."""
    text = one_line(text).replace("*/", "* /").replace("/*", "/ *")
    return _TRIGRAPH.sub("? ", text)


def comment(text: str) -> list[str]:
    """A block comment of one or more lines, wrapped before WIDTH columns."""
    text = safe(text)
    if len(text) + 6 <= WIDTH:
        return [f"/* {text} */"]
    lines, line = [], ""
    for word in text.split(" "):
        if line and len(line) + len(word) + 4 > WIDTH:
            lines.append(line)
            line = word
        else:
            line = f"{line} {word}" if line else word
    return ["/*"] + [f" * {item}" for item in lines + [line]] + [" */"]


def signature(head: str, parameters: list[str], end: str = "") -> list[str]:
    """head(parameters)end, the parameters wrapped under the first one."""
    lines, line = [], f"{head}("
    indent = " " * len(line)
    for number, parameter in enumerate(parameters):
        text = parameter + (", " if number < len(parameters) - 1 else ")" + end)
        if line.strip() and not line.endswith("(") and len(line) + len(text.rstrip()) > WIDTH:
            lines.append(line.rstrip())
            line = indent
        line += text
    if not parameters:
        line += "void)" + end
    return lines + [line]


def define(name: str, value: str, note: str | None = None) -> list[str]:
    """#define name value, with a comment above it."""
    return ([] if note is None else comment(note)) + [f"#define {name} {value}"]


def real(value: float, c_type: str) -> str:
    """A float or double literal of exactly value (which the type holds)."""
    text = repr(float(value)) + ("f" if c_type == "float" else "")
    return f"({text})" if text.startswith("-") else text


def integer(value: int, value_type: str) -> str:
    """An integer literal of a value of the type; its ends by their names."""
    signed, bits = value_type[0] == "i", int(value_type[1:])
    if signed and value == -(2 ** (bits - 1)):
        return f"INT{bits}_MIN"
    if value == (2 ** (bits - 1) - 1 if signed else 2**bits - 1):
        return f"{'INT' if signed else 'UINT'}{bits}_MAX"
    text = f"{'INT' if signed else 'UINT'}{bits}_C({value})" if bits >= 32 else str(value)
    return f"({text})" if text.startswith("-") else text
