"""Parameter descriptors, the parameter map, and integer conversion at the boundary."""

import gc
import types

import numpy as np
import pytest
from conftest import require_module

kvar = require_module()
CompositeTypeDescriptor = kvar.CompositeTypeDescriptor
ParameterDescriptor = kvar.ParameterDescriptor
ParameterMapDescriptor = kvar.ParameterMapDescriptor
PrimitiveTypeDescriptor = kvar.PrimitiveTypeDescriptor

U32_MAX = 4294967295


def prim(key):
    return PrimitiveTypeDescriptor.get_by_name(key)


def struct(*members):
    composite = CompositeTypeDescriptor()
    for name, descriptor in members:
        composite.add_member(name, descriptor)
    return composite


def param_text(pid, name, type_descriptor):
    return f"Parameter(id={pid}, name={name}, type_descriptor={type_descriptor!r})"


class IndexOnly:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntOnly:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


@pytest.fixture
def xy_struct():
    return struct(("a", prim("u8")), ("b", prim("f32")))


# --- ParameterDescriptor --------------------------------------------------


@pytest.mark.parametrize(
    ("make_type", "size"),
    [
        (lambda: prim("f32"), 4),
        (lambda: struct(("a", prim("u8")), ("b", prim("f32"))), 5),
        (lambda: struct(("outer", struct(("x", prim("i16")), ("y", prim("i16")))), ("t", prim("u64"))), 12),
        (lambda: CompositeTypeDescriptor(), 0),
    ],
    ids=["primitive", "composite", "nested-composite", "empty-composite"],
)
def test_parameter_reports_id_name_size_and_text(make_type, size):
    type_descriptor = make_type()
    parameter = ParameterDescriptor(7, "temp", type_descriptor)
    assert parameter.get_id() == 7
    assert parameter.get_name() == "temp"
    assert parameter.get_size() == size
    assert repr(parameter) == param_text(7, "temp", type_descriptor)


def test_parameter_accepts_keyword_arguments():
    f32 = prim("f32")
    parameter = ParameterDescriptor(id=7, name="temp", type_descriptor=f32)
    assert repr(parameter) == "Parameter(id=7, name=temp, type_descriptor=PrimitiveTypeDescriptor(name=f32, size=4))"
    assert parameter.get_type_descriptor() is f32


@pytest.mark.parametrize(
    "name", ["", "température", "a b, c)", "nul\x00inside"], ids=["empty", "non-ascii", "punctuation", "embedded-nul"]
)
def test_parameter_name_is_kept_verbatim(name):
    parameter = ParameterDescriptor(1, name, prim("u8"))
    assert parameter.get_name() == name
    assert repr(parameter) == param_text(1, name, prim("u8"))


@pytest.mark.parametrize(
    "make_type",
    [lambda: prim("u16"), lambda: struct(("a", prim("u8")))],
    ids=["primitive", "composite"],
)
def test_type_descriptor_comes_back_as_the_object_passed_in(make_type):
    type_descriptor = make_type()
    parameter = ParameterDescriptor(1, "p", type_descriptor)
    returned = parameter.get_type_descriptor()
    assert returned is type_descriptor
    assert type(returned) is type(type_descriptor)


def test_type_descriptor_stays_shared_after_the_caller_drops_it():
    def build():
        return ParameterDescriptor(2, "s", struct(("a", prim("u8")), ("b", prim("i32"))))

    parameter = build()
    gc.collect()
    returned = parameter.get_type_descriptor()
    assert type(returned) is CompositeTypeDescriptor
    assert repr(returned) == f"StructDescriptor(a: {prim('u8')!r}, b: {prim('i32')!r})"
    # Growing the returned object shows through the parameter: it is the held descriptor.
    returned.add_member("c", prim("u16"))
    assert parameter.get_size() == 7


def test_parameter_follows_members_added_to_its_composite_later(xy_struct):
    parameter = ParameterDescriptor(9, "s", xy_struct)
    xy_struct.add_member("c", prim("f64"))
    assert parameter.get_size() == 13
    assert repr(parameter).endswith(f", type_descriptor={xy_struct!r})")


def test_unknown_type_has_size_zero_and_the_null_descriptor_text():
    parameter = ParameterDescriptor.unknown_type(3, "x")
    assert parameter.get_id() == 3
    assert parameter.get_name() == "x"
    assert parameter.get_size() == 0
    assert repr(parameter) == "Parameter(id=3, name=x, type_descriptor=PrimitiveTypeDescriptor(name=null, size=0))"
    assert ParameterDescriptor.unknown_type(id=U32_MAX, name="").get_id() == U32_MAX


def test_unknown_type_descriptor_arrives_as_the_registry_primitive():
    # Created natively: no Python object stands for the descriptor yet, so the
    # result must be found from the descriptor's run-time class.
    returned = ParameterDescriptor.unknown_type(3, "x").get_type_descriptor()
    assert type(returned) is PrimitiveTypeDescriptor
    assert returned is prim("unknown")


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        ((1, "p", "u8"), {}),
        ((1, "p", None), {}),
        ((1, "p", ParameterDescriptor(2, "q", prim("u8"))), {}),
        ((1, "p", ParameterMapDescriptor()), {}),
        ((None, "p", prim("u8")), {}),
        ((1, None, prim("u8")), {}),
        ((1, b"p", prim("u8")), {}),
        ((1, "p"), {}),
        ((), {"id": 1, "name": "p", "descriptor": prim("u8")}),
    ],
    ids=[
        "type-name-string",
        "none-type",
        "parameter-as-type",
        "map-as-type",
        "none-id",
        "none-name",
        "bytes-name",
        "missing-type",
        "wrong-keyword",
    ],
)
def test_parameter_constructor_refuses_wrong_arguments(args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        ParameterDescriptor(*args, **kwargs)


# --- unsigned 32-bit arguments --------------------------------------------


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (0, 0),
        (U32_MAX, U32_MAX),
        (np.uint32(U32_MAX), U32_MAX),
        (np.int64(5), 5),
        (True, 1),
        (IndexOnly(7), 7),
        (IntOnly(8), 8),
        ("12", 12),
    ],
    ids=["zero", "max", "numpy-uint32-max", "numpy-int64", "bool", "index-only", "int-only", "numeric-string"],
)
def test_id_arguments_take_anything_int_converts(value, expected):
    parameter = ParameterDescriptor(id=value, name="p", type_descriptor=prim("u8"))
    assert parameter.get_id() == expected
    parameter_map = ParameterMapDescriptor()
    parameter_map.add_parameter(parameter)
    assert parameter_map.find_by_id(key=value) is parameter


@pytest.mark.parametrize(
    "value",
    [U32_MAX + 1, -1, 2**64, 1.0, 2.5, np.float64(3.0), "abc", None],
    ids=[
        "max-plus-one",
        "negative",
        "beyond-64-bit",
        "integral-float",
        "float",
        "numpy-float64",
        "non-numeric-string",
        "none",
    ],
)
def test_id_arguments_refuse_out_of_range_floats_and_non_numbers(value):
    parameter_map = ParameterMapDescriptor({0: prim("u8")})
    with pytest.raises(TypeError, match="incompatible function arguments"):
        ParameterDescriptor(value, "p", prim("u8"))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        parameter_map.find_by_id(value)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        ParameterDescriptor.unknown_type(value, "p")


# --- ParameterMapDescriptor: construction -----------------------------------


@pytest.mark.parametrize(
    "make", [ParameterMapDescriptor, lambda: ParameterMapDescriptor({})], ids=["no-argument", "empty-dict"]
)
def test_empty_map_finds_nothing(make):
    parameter_map = make()
    assert repr(parameter_map) == "ParameterMapDescriptor()"
    assert parameter_map.find_by_id(0) is None
    assert parameter_map.find_by_name("") is None


def test_dict_entries_become_parameters_named_by_their_id():
    f32 = prim("f32")
    pair = struct(("x", prim("i16")), ("y", prim("i16")))
    parameter_map = ParameterMapDescriptor({1: f32, 2: pair})

    first, second = parameter_map.find_by_id(1), parameter_map.find_by_id(2)
    assert (first.get_id(), first.get_name(), first.get_size()) == (1, "1", 4)
    assert (second.get_id(), second.get_name(), second.get_size()) == (2, "2", 4)
    assert first.get_type_descriptor() is f32
    assert second.get_type_descriptor() is pair
    assert parameter_map.find_by_name("2") is second
    assert parameter_map.find_by_id(3) is None

    # Entry order of the text follows the hash map, so compare both orders.
    texts = [param_text(1, "1", f32), param_text(2, "2", pair)]
    assert repr(parameter_map) in {
        f"ParameterMapDescriptor({texts[0]}, {texts[1]})",
        f"ParameterMapDescriptor({texts[1]}, {texts[0]})",
    }


def test_map_constructor_accepts_keyword_and_dict_subclass():
    class Catalogue(dict):
        pass

    u32 = prim("u32")
    for parameter_map in (
        ParameterMapDescriptor(parameter_map={5: u32}),
        ParameterMapDescriptor(Catalogue({5: u32})),
    ):
        found = parameter_map.find_by_id(5)
        assert (found.get_id(), found.get_size()) == (5, 4)
        assert found.get_type_descriptor() is u32
        assert parameter_map.find_by_id(6) is None


@pytest.mark.parametrize(
    "argument",
    [[(1, prim("u8"))], types.MappingProxyType({1: prim("u8")}), None, ((1, prim("u8")),)],
    ids=["list-of-pairs", "mapping-proxy", "none", "tuple-of-pairs"],
)
def test_map_constructor_refuses_non_dicts(argument):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        ParameterMapDescriptor(argument)


@pytest.mark.parametrize(
    ("key", "expected"),
    [
        (U32_MAX, U32_MAX),
        ("1", 1),
        (True, 1),
        (np.uint16(3), 3),
        (IndexOnly(7), 7),
        (IntOnly(8), 8),
    ],
    ids=["max", "numeric-string", "bool", "numpy-uint16", "index-only", "int-only"],
)
def test_dict_keys_take_anything_int_converts(key, expected):
    parameter = ParameterMapDescriptor({key: prim("u8")}).find_by_id(expected)
    assert parameter.get_id() == expected
    assert parameter.get_name() == str(expected)


@pytest.mark.parametrize(
    "key",
    [U32_MAX + 1, -1, 1.0, 2.5, "x"],
    ids=["max-plus-one", "negative", "integral-float", "float", "non-numeric-string"],
)
def test_dict_keys_that_do_not_convert_raise_bad_cast(key):
    with pytest.raises(RuntimeError) as caught:
        ParameterMapDescriptor({0: prim("u8"), key: prim("u8")})
    assert str(caught.value) == "std::bad_cast"


def test_later_dict_entry_wins_when_keys_give_the_same_id():
    u8, f32 = prim("u8"), prim("f32")
    parameter_map = ParameterMapDescriptor({1: u8, "1": f32})
    assert parameter_map.find_by_id(1).get_type_descriptor() is f32
    assert repr(parameter_map) == f"ParameterMapDescriptor({param_text(1, '1', f32)})"

    parameter_map = ParameterMapDescriptor({"1": f32, IndexOnly(1): u8})
    assert parameter_map.find_by_id(1).get_type_descriptor() is u8


@pytest.mark.parametrize(
    "value",
    [lambda: ParameterDescriptor(5, "p", prim("u32")), lambda: "u32", lambda: None, lambda: 4],
    ids=["parameter-descriptor", "type-name-string", "none", "int"],
)
def test_dict_values_must_be_type_descriptors(value):
    with pytest.raises(RuntimeError) as caught:
        ParameterMapDescriptor({4: prim("u8"), 5: value()})
    assert str(caught.value) == "Unknown type descriptor in ParameterDefinition"


@pytest.mark.parametrize(
    ("entries", "message"),
    [
        ([(5, None), (-1, prim("u8"))], "Unknown type descriptor in ParameterDefinition"),
        ([(-1, prim("u8")), (5, None)], "std::bad_cast"),
        ([(-1, None)], "std::bad_cast"),
    ],
    ids=["bad-value-first", "bad-key-first", "bad-key-and-value-in-one-entry"],
)
def test_first_offending_dict_entry_decides_the_error(entries, message):
    with pytest.raises(RuntimeError) as caught:
        ParameterMapDescriptor(dict(entries))
    assert str(caught.value) == message


# --- ParameterMapDescriptor: look-up and update -----------------------------


def test_find_by_name_is_exact_and_case_sensitive():
    temp = ParameterDescriptor(7, "temp", prim("f32"))
    parameter_map = ParameterMapDescriptor()
    parameter_map.add_parameter(temp)
    parameter_map.add_parameter(ParameterDescriptor(8, "pressure", prim("f64")))
    assert parameter_map.find_by_name("temp") is temp
    assert parameter_map.find_by_name(name="temp") is temp
    for other in ("Temp", "TEMP", "tem", "temp ", "temp\x00", ""):
        assert parameter_map.find_by_name(other) is None


def test_find_by_name_returns_one_of_several_with_that_name():
    parameter_map = ParameterMapDescriptor()
    twins = [ParameterDescriptor(pid, "twin", prim("u8")) for pid in (1, 2)]
    for parameter in twins:
        parameter_map.add_parameter(parameter)
    assert any(parameter_map.find_by_name("twin") is parameter for parameter in twins)


def test_one_entry_map_text_has_no_separator():
    parameter = ParameterDescriptor(7, "temp", prim("f32"))
    parameter_map = ParameterMapDescriptor()
    parameter_map.add_parameter(parameter)
    assert repr(parameter_map) == (
        "ParameterMapDescriptor(Parameter(id=7, name=temp, type_descriptor=PrimitiveTypeDescriptor(name=f32, size=4)))"
    )


def test_add_parameter_replaces_the_entry_with_the_same_id(xy_struct):
    parameter_map = ParameterMapDescriptor({4: prim("u8")})
    first = ParameterDescriptor(4, "old", prim("u16"))
    second = ParameterDescriptor(4, "new", xy_struct)
    parameter_map.add_parameter(first)
    parameter_map.add_parameter(parameter=second)
    assert parameter_map.find_by_id(4) is second
    assert parameter_map.find_by_name("new") is second
    assert parameter_map.find_by_name("old") is None
    assert parameter_map.find_by_name("4") is None
    assert repr(parameter_map) == f"ParameterMapDescriptor({param_text(4, 'new', xy_struct)})"
    # The replaced descriptor is untouched.
    assert repr(first) == param_text(4, "old", prim("u16"))


def test_add_parameter_keeps_other_ids():
    parameter_map = ParameterMapDescriptor({1: prim("u8")})
    added = ParameterDescriptor(2, "1", prim("i8"))
    parameter_map.add_parameter(added)
    assert parameter_map.find_by_id(1).get_type_descriptor() is prim("u8")
    assert parameter_map.find_by_id(2) is added


@pytest.mark.parametrize(
    "argument",
    [lambda: prim("u8"), lambda: None, lambda: CompositeTypeDescriptor(), lambda: 5],
    ids=["primitive-type", "none", "composite-type", "int"],
)
def test_add_parameter_refuses_what_is_not_a_parameter(argument):
    parameter_map = ParameterMapDescriptor()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        parameter_map.add_parameter(argument())
    assert repr(parameter_map) == "ParameterMapDescriptor()"


def test_look_ups_return_the_same_python_object_while_it_is_alive():
    parameter_map = ParameterMapDescriptor({5: prim("u32")})
    held = parameter_map.find_by_id(5)
    assert parameter_map.find_by_id(5) is held
    assert parameter_map.find_by_name("5") is held
    assert held.get_type_descriptor() is held.get_type_descriptor()


def test_map_keeps_parameters_alive_and_they_outlive_the_map():
    def build():
        parameter_map = ParameterMapDescriptor()
        parameter_map.add_parameter(ParameterDescriptor(1, "s", struct(("a", prim("u16")))))
        return parameter_map

    parameter_map = build()
    gc.collect()
    parameter = parameter_map.find_by_id(1)
    assert repr(parameter) == param_text(1, "s", struct(("a", prim("u16"))))
    del parameter_map
    gc.collect()
    assert parameter.get_size() == 2
    assert type(parameter.get_type_descriptor()) is CompositeTypeDescriptor


# --- signatures -------------------------------------------------------------


@pytest.mark.parametrize(
    ("function", "signature", "docstring"),
    [
        (
            ParameterMapDescriptor.find_by_id,
            "find_by_id(self, key: int) -> kvar_stream_cpp.ParameterDescriptor | None",
            "Get a ParameterDescriptor by its key.",
        ),
        (
            ParameterMapDescriptor.find_by_name,
            "find_by_name(self, name: str) -> kvar_stream_cpp.ParameterDescriptor | None",
            "Get a ParameterDescriptor by its name.",
        ),
        (
            ParameterMapDescriptor.add_parameter,
            "add_parameter(self, parameter: kvar_stream_cpp.ParameterDescriptor) -> None",
            "Add a parameter to the map.",
        ),
        (
            ParameterMapDescriptor.__init__,
            "__init__(self, parameter_map: dict) -> None\n__init__(self) -> None",
            "Constructor for the ParameterMapDescriptor. Initializes with parameter map.",
        ),
        (
            ParameterMapDescriptor.__repr__,
            "__repr__(self) -> str",
            "Get string representation of the parameter map descriptor.",
        ),
        (
            ParameterDescriptor.unknown_type,
            "unknown_type(id: int, name: str) -> kvar_stream_cpp.ParameterDescriptor",
            "Create an unknown type parameter descriptor",
        ),
        (ParameterDescriptor.get_id, "get_id(self) -> int", "Get the ID of the parameter"),
        (ParameterDescriptor.get_name, "get_name(self) -> str", "Get the name of the parameter"),
        (ParameterDescriptor.get_size, "get_size(self) -> int", "Get the size of the parameter"),
        (
            ParameterDescriptor.__repr__,
            "__repr__(self) -> str",
            "Get string representation of the parameter descriptor",
        ),
        (
            ParameterDescriptor.__init__,
            "__init__(self, id: int, name: str, type_descriptor: kvar_stream_cpp.PrimitiveTypeDescriptor) -> None\n"
            "__init__(self, id: int, name: str, type_descriptor: kvar_stream_cpp.CompositeTypeDescriptor) -> None",
            None,
        ),
    ],
    ids=[
        "find_by_id",
        "find_by_name",
        "add_parameter",
        "map-init-overloads",
        "map-repr",
        "unknown_type",
        "get_id",
        "get_name",
        "get_size",
        "parameter-repr",
        "parameter-init-overloads",
    ],
)
def test_doc_shows_signature_then_docstring(function, signature, docstring):
    expected = signature if docstring is None else f"{signature}\n\n{docstring}"
    assert function.__doc__ == expected


def test_get_type_descriptor_doc_has_its_docstring():
    signature, _, docstring = ParameterDescriptor.get_type_descriptor.__doc__.partition("\n\n")
    assert signature.startswith("get_type_descriptor(self) -> ")
    assert docstring == "Get the type descriptor of the parameter"
    assert ParameterDescriptor.__doc__ is None
    assert ParameterMapDescriptor.__doc__ is None
