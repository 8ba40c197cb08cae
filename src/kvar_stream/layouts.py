"""Whether the sets a device announced are the sets of the map: firmware
built from another version of the map announces other index lists or sizes,
and its values are then read wrongly or not at all."""

from __future__ import annotations

from collections.abc import Iterable, Sequence

from .mapfile import ParameterMap, SetSpec

#: One announced layout: the set identifier and its (index, size) items in order.
Announced = tuple[int, Sequence[tuple[int, int]]]


def expected_layout(parameter_map: ParameterMap, named_set: SetSpec) -> list[tuple[int, int]] | None:
    """The (index, size) items that the map's set announces; None for a set
    of a parameter that the map lacks (load_map refuses one, a map built in
    code may hold it), which expects nothing in particular."""
    items = []
    for parameter_id in named_set.parameters:
        parameter = parameter_map.parameter(parameter_id)
        if parameter is None:
            return None
        items.append((parameter_id, parameter.size))
    return items


def layout_text(items: Iterable[tuple[int, int]]) -> str:
    """[10:2, 11:4]: each index with its size in bytes."""
    return "[" + ", ".join(f"{index}:{size}" for index, size in items) + "]"


def differences(expected: Sequence[tuple[int, int]], announced: Sequence[tuple[int, int]]) -> list[str]:
    """What sets the announced items apart from the expected ones."""
    sizes, found = dict(expected), dict(announced)
    notes = []
    missing = [index for index, _ in expected if index not in found]
    extra = [index for index, _ in announced if index not in sizes]
    if missing:
        notes.append("without " + ", ".join(map(str, missing)))
    if extra:
        notes.append("with " + ", ".join(map(str, extra)) + " besides")
    notes += [
        f"{index} has {size} bytes instead of {sizes[index]}"
        for index, size in announced
        if index in sizes and size != sizes[index]
    ]
    common = [index for index, _ in expected if index in found]
    if common != [index for index, _ in announced if index in sizes]:
        notes.append("in another order")
    return notes


def layout_mismatches(parameter_map: ParameterMap, announced: Iterable[Announced]) -> list[str]:
    """One message per announced layout that differs from the map: a set of
    the map announced with other indices or sizes, or a set that the map does
    not have (named after the map's set it shares most indices with). A map
    without sets expects none, so only the first kind is reported for it."""
    messages: list[str] = []
    for identifier, items in announced:
        items = list(items)
        named = parameter_map.set_by_identifier(identifier)
        if named is not None:
            expected = expected_layout(parameter_map, named)
            if expected is not None and items != expected:
                notes = "; ".join(differences(expected, items))
                messages.append(
                    f"set {named.name} (0x{identifier:04X}): the map expects {layout_text(expected)}, "
                    f"the device announced {layout_text(items)} ({notes})"
                )
        elif parameter_map.sets:
            indices = {index for index, _ in items}
            closest = max(parameter_map.sets, key=lambda named_set: len(indices & set(named_set.parameters)))
            text = f"set 0x{identifier:04X} {layout_text(items)} is no set of the map"
            expected = expected_layout(parameter_map, closest)
            if indices & set(closest.parameters) and expected is not None:
                text += (
                    f"; the closest is {closest.name} (0x{closest.identifier:04X}), which the map expects as "
                    f"{layout_text(expected)} (the device's is {'; '.join(differences(expected, items))})"
                )
            messages.append(text)
    return list(dict.fromkeys(messages))
