"""The module's descriptors for a parameter map, for those who drive
``kvar_stream_cpp.StreamProcessor`` themselves with a map file: the one
place where the package builds them (the engine builds its own). The module
is optional (the ``module`` extra): importing this without it, or beside a
pyarrow that it cannot load, raises ImportError naming what to install."""

from __future__ import annotations

from ._requirements import require_module

require_module()

import kvar_stream_cpp as kvar

from .mapfile import Parameter, ParameterMap


def parameter_descriptor(parameter: Parameter) -> kvar.ParameterDescriptor:
    if isinstance(parameter.type, str):
        return kvar.ParameterDescriptor(
            parameter.id, parameter.name, kvar.PrimitiveTypeDescriptor.get_by_name(parameter.type)
        )
    struct = kvar.CompositeTypeDescriptor()
    for member in parameter.type:
        struct.add_member(member.name, kvar.PrimitiveTypeDescriptor.get_by_name(member.type))
    return kvar.ParameterDescriptor(parameter.id, parameter.name, struct)


def parameter_map_descriptor(parameter_map: ParameterMap) -> kvar.ParameterMapDescriptor:
    """A new ParameterMapDescriptor holding every parameter of the map."""
    descriptor = kvar.ParameterMapDescriptor()
    for parameter in parameter_map.parameters:
        descriptor.add_parameter(parameter_descriptor(parameter))
    return descriptor
