"""Primitive type registry and composite (struct) type descriptors."""

import gc
import json

import pyarrow as pa
import pytest
from conftest import require_module, run_python

kvar_stream_cpp = require_module()
CompositeTypeDescriptor = kvar_stream_cpp.CompositeTypeDescriptor
ParameterDescriptor = kvar_stream_cpp.ParameterDescriptor
PrimitiveTypeDescriptor = kvar_stream_cpp.PrimitiveTypeDescriptor

REGISTRY = [
    # key, descriptor name, size
    ("i8", "i8", 1),
    ("u8", "u8", 1),
    ("i16", "i16", 2),
    ("u16", "u16", 2),
    ("i32", "i32", 4),
    ("u32", "u32", 4),
    ("f32", "f32", 4),
    ("i64", "i64", 8),
    ("u64", "u64", 8),
    ("f64", "f64", 8),
    ("bool", "bool", 1),
    ("char", "char", 1),
    ("unknown", "null", 0),
]
KEYS = [key for key, _, _ in REGISTRY]


def prim(key):
    return PrimitiveTypeDescriptor.get_by_name(key)


def text(key):
    descriptor = prim(key)
    return f"PrimitiveTypeDescriptor(name={descriptor.get_name()}, size={descriptor.get_size()})"


def struct(*members):
    composite = CompositeTypeDescriptor()
    for name, descriptor in members:
        composite.add_member(name, descriptor)
    return composite


# --- registry -------------------------------------------------------------


@pytest.mark.parametrize(("key", "name", "size"), REGISTRY, ids=KEYS)
def test_registry_key_gives_descriptor_with_its_name_and_size(key, name, size):
    descriptor = PrimitiveTypeDescriptor.get_by_name(key)
    assert type(descriptor) is PrimitiveTypeDescriptor
    assert descriptor.get_name() == name
    assert descriptor.get_size() == size
    assert repr(descriptor) == f"PrimitiveTypeDescriptor(name={name}, size={size})"


def test_the_packages_value_types_are_the_registrys():
    import struct as packing

    from kvar_stream.value_types import VALUE_TYPES

    assert list(VALUE_TYPES) == [key for key, _, size in REGISTRY if size]
    assert {key: prim(key).get_size() for key in VALUE_TYPES} == {key: kind.size for key, kind in VALUE_TYPES.items()}
    assert all(packing.calcsize("<" + kind.struct_format) == kind.size for kind in VALUE_TYPES.values())


def test_registry_returns_the_same_object_for_the_same_key():
    assert PrimitiveTypeDescriptor.get_by_name("u16") is PrimitiveTypeDescriptor.get_by_name("u16")
    assert PrimitiveTypeDescriptor.get_by_name(name="f64") is prim("f64")
    assert prim("u16") is not prim("i16")


@pytest.mark.parametrize(
    "key",
    ["null", "U16", "", " u16", "u16 "],
    ids=["descriptor-name-is-not-a-key", "other-letter-case", "empty", "leading-space", "trailing-space"],
)
def test_registry_refuses_keys_that_are_not_among_the_thirteen(key):
    with pytest.raises(RuntimeError) as caught:
        PrimitiveTypeDescriptor.get_by_name(key)
    assert str(caught.value) == f"Unknown type name: {key}"


def test_registry_key_with_embedded_nul_does_not_match_its_prefix():
    # The whole string is compared, not a C string cut at the NUL.
    with pytest.raises(RuntimeError, match=r"^Unknown type name: u8"):
        PrimitiveTypeDescriptor.get_by_name("u8\x00")


# --- primitive descriptors and Arrow data types ----------------------------
# No module of the binding domain registers the Arrow data type class, so it
# can neither enter nor leave Python.


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        (("x", 1, pa.int8()), {}),
        ((), {"name": "x", "size": 1, "arrow_data_type": pa.uint16()}),
        (("x", 1, None), {}),
        (("x", 1), {}),
        ((), {}),
    ],
    ids=["pyarrow-type", "pyarrow-type-by-keyword", "none", "missing-type", "no-arguments"],
)
def test_primitive_descriptor_cannot_be_constructed_from_python(args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        PrimitiveTypeDescriptor(*args, **kwargs)


@pytest.mark.parametrize("key", KEYS)
def test_arrow_type_of_a_registry_descriptor_is_not_convertible(key):
    with pytest.raises(TypeError) as caught:
        prim(key).get_arrow_type()
    assert str(caught.value).startswith(
        "Unable to convert function return value to a Python type! The signature was\n    get_arrow_type(self) -> "
    )


# --- composites -----------------------------------------------------------


def test_empty_composite_has_size_zero_and_empty_text():
    empty = CompositeTypeDescriptor()
    assert empty.get_size() == 0
    assert repr(empty) == "StructDescriptor()"


@pytest.mark.parametrize(
    ("build", "size", "expected"),
    [
        (
            lambda: struct(("a", prim("u8"))),
            1,
            f"StructDescriptor(a: {text('u8')})",
        ),
        (
            lambda: struct(("a", prim("u8")), ("b", prim("f32"))),
            5,
            f"StructDescriptor(a: {text('u8')}, b: {text('f32')})",
        ),
        (
            lambda: struct(("x", prim("u16")), ("inner", struct(("a", prim("u8")), ("b", prim("f32"))))),
            7,
            f"StructDescriptor(x: {text('u16')}, inner: StructDescriptor(a: {text('u8')}, b: {text('f32')}))",
        ),
        (
            lambda: struct(("inner", struct(("deep", struct(("v", prim("i64")))))), ("tail", prim("bool"))),
            9,
            f"StructDescriptor(inner: StructDescriptor(deep: StructDescriptor(v: {text('i64')})), "
            f"tail: {text('bool')})",
        ),
        (
            lambda: struct(("e", CompositeTypeDescriptor()), ("n", prim("unknown"))),
            0,
            f"StructDescriptor(e: StructDescriptor(), n: {text('unknown')})",
        ),
        (
            lambda: struct(("v", prim("u32")), ("v", prim("i8"))),
            5,
            f"StructDescriptor(v: {text('u32')}, v: {text('i8')})",
        ),
        (
            lambda: struct(("", prim("char"))),
            1,
            f"StructDescriptor(: {text('char')})",
        ),
    ],
    ids=["one-member", "two-members", "nested", "deeply-nested", "zero-size-members", "duplicate-names", "empty-name"],
)
def test_composite_size_sums_members_and_text_lists_them_in_order(build, size, expected):
    composite = build()
    assert composite.get_size() == size
    assert repr(composite) == expected


def test_nested_composite_is_shared_not_copied():
    inner = struct(("a", prim("u8")))
    first = struct(("inner", inner))
    second = struct(("p", inner), ("q", inner))
    inner.add_member("b", prim("u64"))
    assert first.get_size() == 9
    assert second.get_size() == 18
    assert repr(second) == f"StructDescriptor(p: {inner!r}, q: {inner!r})"


def test_composite_keeps_members_alive_without_python_references():
    def build():
        return struct(("inner", struct(("a", prim("i32")), ("b", prim("i16")))))

    outer = build()
    gc.collect()
    assert outer.get_size() == 6
    assert repr(outer) == f"StructDescriptor(inner: StructDescriptor(a: {text('i32')}, b: {text('i16')}))"


def test_add_member_accepts_keyword_arguments():
    composite = CompositeTypeDescriptor()
    composite.add_member(name="p", descriptor=prim("u8"))
    composite.add_member(name="s", descriptor=CompositeTypeDescriptor())
    assert repr(composite) == f"StructDescriptor(p: {text('u8')}, s: StructDescriptor())"


@pytest.mark.parametrize(
    "descriptor",
    [lambda: "u8", lambda: None, lambda: ParameterDescriptor(1, "p", prim("u8")), lambda: pa.int8()],
    ids=["type-name-string", "none", "parameter-descriptor", "pyarrow-type"],
)
def test_add_member_refuses_what_is_not_a_type_descriptor(descriptor):
    composite = struct(("a", prim("u8")))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        composite.add_member("x", descriptor())
    assert repr(composite) == f"StructDescriptor(a: {text('u8')})"


def test_add_member_refuses_a_name_that_is_not_a_string():
    composite = CompositeTypeDescriptor()
    for name in (None, b"x", 1):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            composite.add_member(name, prim("u8"))
    assert repr(composite) == "StructDescriptor()"


# --- cycles ---------------------------------------------------------------


def _self_member():
    a = struct(("v", prim("u8")))
    return a, a, "x"


def _through_child():
    a, b = CompositeTypeDescriptor(), struct(("v", prim("u16")))
    a.add_member("b", b)
    return b, a, "y"


def _through_grandchild():
    a, b, c = struct(("v", prim("u8"))), CompositeTypeDescriptor(), CompositeTypeDescriptor()
    b.add_member("c", c)
    a.add_member("b", b)
    return c, a, "z"


def _through_second_branch():
    shared = CompositeTypeDescriptor()
    top = struct(("left", struct(("v", prim("u8")))), ("right", struct(("s", shared))))
    return shared, top, "loop"


@pytest.mark.parametrize(
    "setup",
    [_self_member, _through_child, _through_grandchild, _through_second_branch],
    ids=["itself", "through-child", "through-grandchild", "through-later-branch"],
)
def test_add_member_refuses_a_composite_that_would_contain_itself(setup):
    target, member, name = setup()
    size, text_before = target.get_size(), repr(target)
    with pytest.raises(ValueError) as caught:
        target.add_member(name, member)
    assert str(caught.value) == f"Cannot add member '{name}': a struct type descriptor cannot contain itself."
    assert target.get_size() == size
    assert repr(target) == text_before
    # The refusal leaves the composite usable.
    target.add_member("after", prim("u8"))
    assert target.get_size() == size + 1


def test_composites_sharing_a_member_may_nest_without_forming_a_cycle():
    common = struct(("c", prim("u32")))
    a = struct(("common", common))
    b = struct(("common", common))
    a.add_member("b", b)
    b.add_member("sibling", struct(("common", common)))
    assert b.get_size() == 8
    assert a.get_size() == 12


# --- depth and sharing ----------------------------------------------------

DEEP_NESTING = """
import json
import kvar_stream_cpp as kvar

u8 = kvar.PrimitiveTypeDescriptor.get_by_name("u8")
DEPTH = 100_000
results = {}

# Built from the top: every struct is a member before it gets its own member.
top = node = kvar.CompositeTypeDescriptor()
for _ in range(DEPTH):
    child = kvar.CompositeTypeDescriptor()
    node.add_member("m", child)
    node = child
node.add_member("v", u8)
try:
    node.add_member("loop", top)
except ValueError as error:
    results["cycle"] = str(error)

# Built from the bottom: every new struct takes the whole chain as its member.
bottom = kvar.CompositeTypeDescriptor()
bottom.add_member("v", u8)
for _ in range(DEPTH):
    parent = kvar.CompositeTypeDescriptor()
    parent.add_member("m", bottom)
    bottom = parent

leaf = "StructDescriptor(v: PrimitiveTypeDescriptor(name=u8, size=1))"
expected = "StructDescriptor(m: " * DEPTH + leaf + ")" * DEPTH
results["sizes"] = [top.get_size(), bottom.get_size()]
results["reprs"] = [repr(top) == expected, repr(bottom) == expected]
results["parameter"] = repr(kvar.ParameterDescriptor(1, "deep", bottom)).endswith(expected + ")")

# Each level holds the level below twice: 60 levels describe 2**60 bytes in 61
# distinct structs. Every level is a member of keep before it gets members, so
# the check for cycles cannot skip it.
keep = kvar.CompositeTypeDescriptor()
level = kvar.CompositeTypeDescriptor()
level.add_member("v", u8)
for _ in range(60):
    upper = kvar.CompositeTypeDescriptor()
    keep.add_member("level", upper)
    upper.add_member("a", level)
    upper.add_member("b", level)
    level = upper
results["shared"] = level.get_size()

del top
print(json.dumps(results))
# bottom, keep and level are destroyed at exit.
"""


def test_deep_and_widely_shared_structs_neither_crash_nor_take_exponential_time(tmp_path):
    result = run_python(DEEP_NESTING, tmp_path, timeout=600)
    assert result.returncode == 0, result.stderr[-2000:]
    assert json.loads(result.stdout) == {
        "cycle": "Cannot add member 'loop': a struct type descriptor cannot contain itself.",
        "sizes": [1, 1],
        "reprs": [True, True],
        "parameter": True,
        "shared": 2**60,
    }


# --- module surface -------------------------------------------------------


def test_type_descriptor_classes_have_no_common_python_base():
    assert not hasattr(kvar_stream_cpp, "GenericTypeDescriptor")
    assert not issubclass(CompositeTypeDescriptor, PrimitiveTypeDescriptor)
    assert not issubclass(PrimitiveTypeDescriptor, CompositeTypeDescriptor)
    assert PrimitiveTypeDescriptor.__doc__ is None
    assert CompositeTypeDescriptor.__doc__ is None


@pytest.mark.parametrize(
    ("function", "signature", "docstring"),
    [
        (
            PrimitiveTypeDescriptor.get_by_name,
            "get_by_name(name: str) -> kvar_stream_cpp.PrimitiveTypeDescriptor",
            "Get the primitive type descriptor by name",
        ),
        (PrimitiveTypeDescriptor.get_size, "get_size(self) -> int", "Get the size of the primitive type descriptor"),
        (
            PrimitiveTypeDescriptor.get_name,
            "get_name(self) -> str",
            "Get the name of the primitive type descriptor",
        ),
        (
            PrimitiveTypeDescriptor.__repr__,
            "__repr__(self) -> str",
            "Get string representation of the primitive type descriptor",
        ),
        (CompositeTypeDescriptor.get_size, "get_size(self) -> int", "Get the size of the composite type descriptor"),
        (
            CompositeTypeDescriptor.__repr__,
            "__repr__(self) -> str",
            "Get string representation of the composite type descriptor",
        ),
        (
            CompositeTypeDescriptor.add_member,
            "add_member(self, name: str, descriptor: kvar_stream_cpp.PrimitiveTypeDescriptor) -> None\n"
            "add_member(self, name: str, descriptor: kvar_stream_cpp.CompositeTypeDescriptor) -> None",
            None,
        ),
        (CompositeTypeDescriptor.__init__, "__init__(self) -> None", None),
    ],
    ids=[
        "get_by_name",
        "primitive-get_size",
        "get_name",
        "primitive-repr",
        "composite-get_size",
        "composite-repr",
        "add_member-overloads",
        "composite-init",
    ],
)
def test_doc_shows_signature_then_docstring(function, signature, docstring):
    expected = signature if docstring is None else f"{signature}\n\n{docstring}"
    assert function.__doc__ == expected


def test_primitive_constructor_and_arrow_getter_signatures_name_their_arguments():
    assert PrimitiveTypeDescriptor.__init__.__doc__.startswith("__init__(self, name: str, size: int, arrow_data_type: ")
    signature, _, docstring = PrimitiveTypeDescriptor.get_arrow_type.__doc__.partition("\n\n")
    assert signature.startswith("get_arrow_type(self) -> ")
    assert docstring == "Get the Arrow data type"
