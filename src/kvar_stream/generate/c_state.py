"""What the generated functions keep between calls, and the static functions
that every set and event shares.

A set's state is the device library's record of it, pointed at the set's
const layout (which therefore stays in flash: the library only reads a
record's entries when it writes packets), plus the packets that are due at
once after init. Data packets are written here rather than by the library:
the values go from the sample straight into the packet, so that a set needs
no value buffers and no entries in RAM; the header's layout is the
library's own.

All state of a map sits in one context struct: in static storage, or, with
``generate c --context``, owned by the caller and passed to every function.
"""

from __future__ import annotations

from collections.abc import Iterable

from .c_text import comment, signature

_PACKET_PARAMETERS = ["uint8_t *buffer", "size_t buffer_size", "uint32_t timestamp", "uint32_t interval"]

#: The static functions and macros of the source file, named once here.
STATIC_NAMES = (
    "PENDING_IDENTIFIER",
    "PENDING_DATA",
    "start",
    "announce",
    "begin_data",
    "due",
    "send_event",
    "context",
)


def state_types(set_state: str, context: str, members: Iterable[tuple[str, str]], note: str) -> list[str]:
    """The per-set state and the context that holds the whole map's; members
    are (type, name) pairs of the context's fields, note its comment."""
    lines = comment(
        "One set's state: the device library's record of the set, over its layout in flash, and "
        "which of its packets are due at once (both after init)."
    )
    lines += ["typedef struct {", "    stream_parameter_set_t record;", "    uint8_t pending;", f"}} {set_state};", ""]
    fields = [f"    {kind} {name};" for kind, name in members]
    if not fields:
        fields = ["    uint8_t unused; /* C has no empty struct; a map without sets and events keeps nothing */"]
    return lines + comment(note) + ["typedef struct {", *fields, f"}} {context};"]


def shared_functions(set_state: str, *, sets: bool, due: bool, events: bool) -> list[str]:
    """start, announce and begin_data for sets, due for periodic sets,
    send_event for events."""
    lines: list[str] = []
    if sets:
        lines += [
            "/* A set's packets that are due at once, whatever the interval. */",
            "#define PENDING_IDENTIFIER 1u",
            "#define PENDING_DATA 2u",
            "",
            "/* Points the set's record at its layout, which the library only reads, and makes the",
            " * set's first identifier and data packets due at once. */",
            *signature(
                "static stream_parameter_set_status_t start",
                [f"{set_state} *state", "const stream_fixed_size_parameter_t *layout", "size_t count"],
            ),
            "{",
            "    stream_parameter_set_status_t status =",
            "        stream_parameter_set_init(&state->record, (stream_fixed_size_parameter_t *)layout, count);",
            "",
            "    if (status == STREAM_PARAM_SET_SUCCESS) {",
            "        state->record.parameter_count = count;",
            "        status = parameter_set_recalculate_hash(&state->record);",
            "    }",
            "    state->pending = PENDING_IDENTIFIER | PENDING_DATA;",
            "    return status;",
            "}",
            "",
            "/* The set's identifier packet: at once when pending, else when interval has passed. */",
            *signature(
                "static int announce",
                [f"{set_state} *state", "size_t count", *_PACKET_PARAMETERS],
            ),
            "{",
            "    int length;",
            "",
            "    /* Before init the set is empty, and would be announced as such. */",
            "    if (state->record.parameter_count != count) {",
            "        return STREAM_PACKET_ERROR_INVALID;",
            "    }",
            "    length = stream_packet_create_identifier(&state->record, buffer, buffer_size, timestamp,",
            "                                             (state->pending & PENDING_IDENTIFIER) ? 0u : interval);",
            "    if (length > 0) {",
            "        state->pending &= (uint8_t)~PENDING_IDENTIFIER;",
            "    }",
            "    return length;",
            "}",
            "",
            "/* The header of a data packet of size bytes when one is due (at once when pending, else",
            " * when interval has passed), with the set's next sequence number: the packet's length,",
            " * 0 when none is due, or a negative stream_packet_status_t. The caller stores the values. */",
            *signature(
                "static int begin_data",
                [f"{set_state} *state", "size_t count", "size_t size", *_PACKET_PARAMETERS],
            ),
            "{",
            "    stream_parameter_set_t *record = &state->record;",
            "",
            "    if (buffer == NULL || record->parameter_count != count) {",
            "        return STREAM_PACKET_ERROR_INVALID;",
            "    }",
            "    if (!(state->pending & PENDING_DATA) &&",
            "        (uint32_t)(timestamp - record->last_data_transmission_timestamp) < interval) {",
            "        return 0;",
            "    }",
            "    if (buffer_size < size) {",
            "        return STREAM_PACKET_ERROR_BADSIZE;",
            "    }",
            "    buffer[offsetof(stream_packet_header_t, type)] = (uint8_t)STREAM_STREAM_PACKET_TYPE_DATA;",
            "    stream_packet_store_le16(buffer + offsetof(stream_packet_header_t, identifier),",
            "                             record->parameter_set_identifier);",
            "    stream_packet_store_le32(buffer + offsetof(streaming_data_packet_header_t, timestamp),",
            "                             timestamp);",
            "    stream_packet_store_le16(buffer + offsetof(streaming_data_packet_header_t, sequence_number),",
            "                             record->last_transmission_sequence_number);",
            "    record->last_transmission_sequence_number++;",
            "    record->last_data_transmission_timestamp = timestamp;",
            "    state->pending &= (uint8_t)~PENDING_DATA;",
            "    return (int)size;",
            "}",
        ]
    if due:
        lines += [
            "",
            "/* Whether the set's data packet is due at now with the map's period. */",
            *signature(
                "static bool due", [f"const {set_state} *state", "size_t count", "uint32_t now", "uint32_t period"]
            ),
            "{",
            "    return state->record.parameter_count == count &&",
            "           ((state->pending & PENDING_DATA) ||",
            "            (uint32_t)(now - state->record.last_data_transmission_timestamp) >= period);",
            "}",
        ]
    if events:
        lines += [""] if lines else []
        lines += [
            "/* An event's packet with the event's next sequence number, counted once written. */",
            "static int send_event(uint16_t *sequence, uint16_t id, const uint8_t *bytes, uint16_t size,",
            "                      uint8_t *buffer, size_t buffer_size, uint32_t timestamp)",
            "{",
            "    const stream_event_t event = {.event_id = id,",
            "                                  .event_sequence = *sequence,",
            "                                  .timestamp = timestamp,",
            "                                  .event_data = bytes,",
            "                                  .event_size = size};",
            "    const int length = stream_packet_create_event(buffer, buffer_size, event);",
            "",
            "    if (length > 0) {",
            "        (*sequence)++;",
            "    }",
            "    return length;",
            "}",
        ]
    return lines
