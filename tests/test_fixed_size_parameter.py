"""Parameter slots created from Python."""

import pytest
from conftest import primitive, require_module, struct

kvar = require_module()


@pytest.fixture
def temperature():
    return kvar.ParameterDescriptor(7, "temp", primitive("f32"))


def test_a_new_slot_prints_its_name_and_description_to_the_process_stdout(temperature, native_stdout):
    kvar.FixedSizeParameter(7, 4, temperature)
    assert native_stdout() == (
        "New FixedSizeParameter: 'temp'\n"
        "Type descriptor: Parameter(id=7, name=temp, "
        "type_descriptor=PrimitiveTypeDescriptor(name=f32, size=4))\n"
    )


def test_size_zero_is_refused_before_anything_is_printed(temperature, native_stdout):
    with pytest.raises(ValueError, match=r"^Size must be greater than 0\.$"):
        kvar.FixedSizeParameter(7, 0, temperature)
    assert native_stdout() == ""


@pytest.mark.parametrize("size", [1, 4, 65535])
def test_any_declared_size_is_accepted_whatever_the_type_size(temperature, size):
    slot = kvar.FixedSizeParameter(index=7, size=size, parameter=temperature)
    assert (slot.get_index(), slot.get_size()) == (7, size)


@pytest.mark.parametrize(
    "arguments",
    [(7, 65536), (7, -1), (2**32, 4), (7, 4.0)],
    ids=["size-too-large", "size-negative", "index-too-large", "size-float"],
)
def test_out_of_range_arguments_are_type_errors(temperature, arguments):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        kvar.FixedSizeParameter(*arguments, temperature)


def test_slot_shares_the_descriptor_and_has_a_fixed_repr(temperature):
    slot = kvar.FixedSizeParameter(7, 4, temperature)
    assert slot.get_parameter() is temperature
    assert repr(slot) == "FixedSizeParameter()"


def test_a_nested_struct_is_refused_after_the_two_lines(native_stdout):
    outer = struct(a="u8")
    outer.add_member("inner", struct(b="u8"))
    with pytest.raises(RuntimeError, match=r"^Nested structs are not yet supported in CompositeBuilder\.$"):
        kvar.FixedSizeParameter(3, 2, kvar.ParameterDescriptor(3, "outer", outer))
    assert native_stdout().startswith("New FixedSizeParameter: 'outer'\nType descriptor: Parameter(id=3")


def test_constructor_documents_itself():
    doc = kvar.FixedSizeParameter.__init__.__doc__
    assert "index: int, size: int, parameter: kvar_stream_cpp.ParameterDescriptor" in doc
    assert doc.endswith("Create a new FixedSizeParameter with the given index, size, and parmameter.")
