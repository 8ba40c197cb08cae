"""Snapshots of device-library set records, for checking what a call changed.
Each takes a ctypes pointer to a set record, or anything with its .contents."""

import ctypes


def address(pointer):
    return ctypes.cast(pointer, ctypes.c_void_p).value


def entries(record):
    """(index, size, data address) of every entry in use."""
    contents = record.contents
    if not contents.parameters:
        return []
    return [(p.index, p.size, address(p.data)) for p in contents.parameters[: contents.parameter_count]]


def state(record):
    """Every field of the record plus the entries in use."""
    contents = record.contents
    fields = tuple(getattr(contents, name) for name, _ in contents._fields_ if name != "parameters")
    return fields + (address(contents.parameters), tuple(entries(record)))
