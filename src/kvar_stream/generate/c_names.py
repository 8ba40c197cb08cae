"""C names for what a map declares, and the check that no two of them clash."""

from __future__ import annotations

import re

from .common import GenerateError, where

#: C11's keywords, and the names that <stdbool.h> and <stddef.h> make macros.
KEYWORDS = frozenset(
    [
        "auto",
        "break",
        "case",
        "char",
        "const",
        "continue",
        "default",
        "do",
        "double",
        "else",
        "enum",
        "extern",
        "float",
        "for",
        "goto",
        "if",
        "inline",
        "int",
        "long",
        "register",
        "restrict",
        "return",
        "short",
        "signed",
        "sizeof",
        "static",
        "struct",
        "switch",
        "typedef",
        "union",
        "unsigned",
        "void",
        "volatile",
        "while",
        "_Alignas",
        "_Alignof",
        "_Atomic",
        "_Bool",
        "_Complex",
        "_Generic",
        "_Imaginary",
        "_Noreturn",
        "_Static_assert",
        "_Thread_local",
        "bool",
        "true",
        "false",
        "NULL",
        "offsetof",
    ]
)

#: The device library's names start with these (in any case): a generated
#: name must not hide one, today's or a later one.
LIBRARY_PREFIXES = ("stream_", "streaming_", "parameter_set_")

_RESERVED = re.compile(r"_[A-Z_]")
_PREFIX = re.compile(r"[A-Za-z][A-Za-z0-9_]*\Z")


def member_name(name: str) -> str:
    """A map name as a struct member: C keywords get a trailing underscore."""
    return f"{name}_" if name in KEYWORDS else name


def check_prefix(prefix: str) -> None:
    if not _PREFIX.match(prefix):
        raise GenerateError(f"prefix {prefix!r} is not a C name (a letter, then letters, digits and _)")
    # Generated names are the prefix, _ and more, in lower and upper case.
    if f"{prefix}_".lower().startswith(LIBRARY_PREFIXES):
        raise GenerateError(
            f"prefix {prefix!r} would clash with the device library's names ({', '.join(LIBRARY_PREFIXES)}, "
            "in any case); choose another"
        )


class Names:
    """Every file-scope name and macro the generated files define, with the
    map key it comes from, so that two keys that map to one C name (rpm and
    RPM, a set 'x' and a struct parameter 'x_sample') fail with both keys."""

    def __init__(self, origin: str | None) -> None:
        self.origin = origin
        self.owners: dict[str, str] = {}

    def claim(self, name: str, key: str) -> str:
        if name.lower().startswith(LIBRARY_PREFIXES):
            raise GenerateError(
                f"{where(self.origin, key)}: the C name {name} is of the device library's kind "
                f"({', '.join(LIBRARY_PREFIXES)}); rename it"
            )
        if _RESERVED.match(name):
            raise GenerateError(
                f"{where(self.origin, key)}: the C name {name} is reserved for the compiler "
                "(it starts with _ and a capital letter or another _)"
            )
        owner = self.owners.setdefault(name, key)
        if owner != key:
            raise GenerateError(
                f"{where(self.origin, key)}: the C name {name} is also made by {owner}; rename one of them"
            )
        return name

    def check_member(self, name: str, key: str) -> str:
        """A struct member's name; only reserved names are refused, since
        members have a namespace of their own."""
        if _RESERVED.match(name):
            raise GenerateError(
                f"{where(self.origin, key)}: {name!r} is reserved in C (it starts with _ and a "
                "capital letter); rename it"
            )
        return member_name(name)
