/*
 * Turns parameter sets and events into byte packets and back. The encoders check their arguments
 * and the room in the buffer, write the payload first and the header after it; the parsers check
 * the length before they read a byte, then the type. The parameter set is the state shared between
 * calls: it carries the hash that ties data packets to it, the payload size, the pacing timestamps
 * and the sequence number. A receiver first builds a set from an identifier packet, then attaches
 * a data buffer to each entry, and only then can it take in data packets. Event packets need no
 * set.
 */
#include "stream_packet.h"

#include <limits.h>
#include <string.h>

#include "stream_private.h"

#define HEADER_TYPE_OFFSET offsetof(stream_packet_header_t, type)
#define HEADER_IDENTIFIER_OFFSET offsetof(stream_packet_header_t, identifier)
#define IDENTIFIER_HEADER_SIZE STREAM_PACKET_IDENTIFIER_SIZE(0)
#define IDENTIFIER_ITEM_SIZE sizeof(streaming_identifier_item_t)
#define DATA_HEADER_SIZE STREAM_PACKET_DATA_SIZE(0)
#define EVENT_HEADER_SIZE STREAM_PACKET_EVENT_SIZE(0)
/* The longest event payload that event_size can describe. */
#define EVENT_PACKET_SIZE_MAX STREAM_PACKET_EVENT_SIZE(UINT16_MAX)
#define ITEM_INDEX_OFFSET offsetof(streaming_identifier_item_t, index)
#define ITEM_SIZE_OFFSET offsetof(streaming_identifier_item_t, size)
#define SAMPLE_TIMESTAMP_OFFSET offsetof(streaming_data_packet_header_t, timestamp)
#define SAMPLE_SEQUENCE_OFFSET offsetof(streaming_data_packet_header_t, sequence_number)

/* The length macros come from plain numbers in the header and the offsets from the packed structs.
   These assertions tie the two together, so a changed field or lost packing stops the build
   instead of shifting bytes on the wire. */
_Static_assert(sizeof(stream_packet_header_t) == 4, "packed common header");
_Static_assert(sizeof(streaming_identifier_packet_header_t) == IDENTIFIER_HEADER_SIZE,
               "packed identifier header");
_Static_assert(IDENTIFIER_ITEM_SIZE == 6 && STREAM_PACKET_IDENTIFIER_SIZE(1) ==
                                                IDENTIFIER_HEADER_SIZE + IDENTIFIER_ITEM_SIZE,
               "packed identifier item");
_Static_assert(sizeof(streaming_data_packet_header_t) == DATA_HEADER_SIZE, "packed data header");
_Static_assert(sizeof(streaming_event_packet_header_t) == EVENT_HEADER_SIZE, "packed event header");
/* write_sample_header and stream_packet_parse_event use the data header's offsets for event
   packets too, which is only right while both structs agree. */
_Static_assert(SAMPLE_TIMESTAMP_OFFSET == offsetof(streaming_event_packet_header_t, timestamp) &&
                   SAMPLE_SEQUENCE_OFFSET ==
                       offsetof(streaming_event_packet_header_t, sequence_number),
               "data and event headers share their layout");

/* Fills bytes 0 to 2 and leaves byte 3 as it was: type 2 with identifier 0x1234 becomes 02 34 12.
   The caller must have checked that the buffer holds a full header. */
static void write_header(uint8_t *buffer, stream_packet_type_t type, uint16_t identifier)
{
    buffer[HEADER_TYPE_OFFSET] = (uint8_t)type;
    stream_packet_store_le16(buffer + HEADER_IDENTIFIER_OFFSET, identifier);
}

/* Timestamp and sequence number of data and event packets. */
static void write_sample_header(uint8_t *buffer, uint32_t timestamp, uint16_t sequence_number)
{
    stream_packet_store_le32(buffer + SAMPLE_TIMESTAMP_OFFSET, timestamp);
    stream_packet_store_le16(buffer + SAMPLE_SEQUENCE_OFFSET, sequence_number);
}

static uint16_t read_identifier(const uint8_t *buffer)
{
    return stream_packet_load_le16(buffer + HEADER_IDENTIFIER_OFFSET);
}

/* The position must be below the item count derived from the packet length, since nothing is
   checked here. Item 2 starts at 8 + 2 * 6 = 20. */
static const uint8_t *identifier_item(const uint8_t *buffer, size_t position)
{
    return buffer + IDENTIFIER_HEADER_SIZE + position * IDENTIFIER_ITEM_SIZE;
}

/* Unsigned difference, so a wrap of the sender's clock does not stall pacing. */
static int transmission_due(uint32_t last, uint32_t timestamp, uint32_t interval)
{
    /* With last = 0xFFFFFFF0 and timestamp = 0x10 the difference is 32, not a huge negative
       number. An interval of 0 is always due. While last is still 0, the first packet is due once
       timestamp itself reaches the interval. */
    return (uint32_t)(timestamp - last) >= interval;
}

/* True when parameters is NULL although entries are claimed to be in use. */
static int lacks_parameter_array(const stream_parameter_set_t *parameter_set)
{
    /* An empty set may have a NULL array, because the loops over its entries then run zero times. */
    return parameter_set->parameters == NULL && parameter_set->parameter_count != 0;
}

/* payload_size is only trustworthy while it equals the real size sum; a set
 * edited by hand (or past 65535 bytes) must not steer a copy loop. */
static int payload_size_consistent(const stream_parameter_set_t *parameter_set)
{
    /* The sum is a size_t so that it cannot wrap like a 16-bit one: two entries of 40000 bytes
       give 80000, where 16 bits would give 14464 and might match by chance. Callers must rule out
       a missing array with lacks_parameter_array first. */
    size_t sum = 0;
    size_t i;

    for (i = 0; i < parameter_set->parameter_count; ++i) {
        sum += parameter_set->parameters[i].size;
    }
    return sum == parameter_set->payload_size;
}

static uint32_t item_index(const uint8_t *buffer, size_t position)
{
    return stream_packet_load_le32(identifier_item(buffer, position) + ITEM_INDEX_OFFSET);
}

/* Sorting the indices of an identifier packet takes room for twice N 32-bit
 * values: the new set's parameter array has it until its entries are filled. */
_Static_assert(sizeof(stream_fixed_size_parameter_t) >= 2 * sizeof(uint32_t),
               "a parameter entry holds two indices");

static uint32_t scratch_load(const uint8_t *scratch, size_t position)
{
    uint32_t value;
    /* The scratch room is really an array of parameter entries, so values go in and out through
       memcpy, which needs neither alignment nor a matching type. They stay in host byte order
       because they never leave this sort. */
    memcpy(&value, scratch + position * sizeof value, sizeof value);
    return value;
}

static void scratch_store(uint8_t *scratch, size_t position, uint32_t value)
{
    memcpy(scratch + position * sizeof value, &value, sizeof value);
}

/* Merges the sorted runs [left, middle) and [middle, right) of from into to. */
static void merge_runs(const uint8_t *from, uint8_t *to, size_t left, size_t middle, size_t right)
{
    size_t i = left;
    size_t j = middle;
    size_t k;

    for (k = left; k < right; ++k) {
        /* Testing j == right first keeps the second run from being read past its end; i is then
           still below middle, because k has not reached right. An empty second run is therefore
           simply copied. */
        if (j == right || (i < middle && scratch_load(from, i) <= scratch_load(from, j))) {
            scratch_store(to, k, scratch_load(from, i++));
        } else {
            scratch_store(to, k, scratch_load(from, j++));
        }
    }
}

/* Whether the count items of an identifier packet repeat an index. Ascending
 * indices, the usual order, take one pass; any other order is merge-sorted
 * bottom-up in scratch (O(N log N) for any packet, no recursion), which is
 * the new set's parameter array: the caller fills its entries afterwards. */
static int has_repeated_index(const uint8_t *buffer, size_t count, void *scratch)
{
    /* The scratch room is split into two halves of count values each, and every merge pass reads
       one half and writes the other. */
    uint8_t *from = scratch;
    uint8_t *to = from + count * sizeof(uint32_t);
    size_t width;
    size_t i;

    for (i = 1; i < count; ++i) {
        /* Equal neighbours also end this pass, so reaching the end proves strictly ascending
           indices and thus no repeat. With 0 or 1 items the loop does not run and the answer is no
           as well. */
        if (item_index(buffer, i - 1) >= item_index(buffer, i)) {
            break;
        }
    }
    if (i >= count) {
        return 0;
    }
    for (i = 0; i < count; ++i) {
        scratch_store(from, i, item_index(buffer, i));
    }
    /* Each pass merges neighbouring sorted runs of width values into runs twice as long. Indices
       7, 3, 7, 1 become 3, 7, 1, 7 after width 1 and 1, 3, 7, 7 after width 2. */
    for (width = 1; width < count; width *= 2) {
        uint8_t *sorted = to;
        size_t left;

        for (left = 0; left < count; left += 2 * width) {
            /* Both bounds are clipped to count by comparing what is left, so a short tail is
               handled without reading past the end. With count 5 and width 2, the run at left = 4
               gets middle = right = 5 and is copied as it is. */
            size_t middle = count - left > width ? left + width : count;
            size_t right = count - middle > width ? middle + width : count;
            merge_runs(from, to, left, middle, right);
        }
        /* The halves trade roles, so from holds the latest result after each pass, whichever half
           that is. */
        to = from;
        from = sorted;
    }
    /* Sorting has put equal indices side by side, so comparing neighbours finds any repeat. */
    for (i = 1; i < count; ++i) {
        if (scratch_load(from, i - 1) == scratch_load(from, i)) {
            return 1;
        }
    }
    return 0;
}

int stream_packet_create_identifier(stream_parameter_set_t *parameter_set, uint8_t *buffer,
                                    size_t buffer_size, uint32_t timestamp,
                                    uint32_t header_transmission_interval)
{
    size_t required;
    size_t i;

    if (parameter_set == NULL || buffer == NULL) {
        return STREAM_PACKET_ERROR_INVALID;
    }
    if (lacks_parameter_array(parameter_set)) {
        return STREAM_PACKET_ERROR_INTERNAL;
    }
    if (!transmission_due(parameter_set->last_header_transmission_timestamp, timestamp,
                          header_transmission_interval)) {
        return 0;
    }
    parameter_set->last_header_transmission_timestamp = timestamp;

    /* The length is returned as an int. */
    if (parameter_set->parameter_count >
        (INT_MAX - IDENTIFIER_HEADER_SIZE) / IDENTIFIER_ITEM_SIZE) {
        return STREAM_PACKET_ERROR_OVERFLOW;
    }
    /* The count limit above keeps this product from wrapping and the result within int. Three
       parameters need 8 + 3 * 6 = 26 bytes. */
    required = STREAM_PACKET_IDENTIFIER_SIZE(parameter_set->parameter_count);
    if (buffer_size < required) {
        return STREAM_PACKET_ERROR_BADSIZE;
    }
    for (i = 0; i < parameter_set->parameter_count; ++i) {
        const stream_fixed_size_parameter_t *parameter = &parameter_set->parameters[i];
        uint8_t *item = buffer + IDENTIFIER_HEADER_SIZE + i * IDENTIFIER_ITEM_SIZE;
        stream_packet_store_le32(item + ITEM_INDEX_OFFSET, parameter->index);
        stream_packet_store_le16(item + ITEM_SIZE_OFFSET, parameter->size);
    }
    write_header(buffer, STREAM_STREAM_PACKET_TYPE_IDENTIFIER,
                 parameter_set->parameter_set_identifier);
    stream_packet_store_le32(
        buffer + offsetof(streaming_identifier_packet_header_t, definition_identifier),
        parameter_set->definition_identifier);
    return (int)required;
}

stream_parameter_set_t *stream_packet_parse_identifier(const uint8_t *buffer, size_t buffer_size)
{
    stream_parameter_set_t *parameter_set;
    size_t count;
    size_t payload_sum = 0;
    size_t i;

    /* The length check has to come first: the type byte is read next, and the subtractions below
       would wrap for a buffer shorter than the header. */
    if (buffer == NULL || buffer_size < IDENTIFIER_HEADER_SIZE) {
        return NULL;
    }
    if (buffer[HEADER_TYPE_OFFSET] != STREAM_STREAM_PACKET_TYPE_IDENTIFIER) {
        return NULL;
    }
    if ((buffer_size - IDENTIFIER_HEADER_SIZE) % IDENTIFIER_ITEM_SIZE != 0) {
        return NULL;
    }
    /* The packet carries no item count, so its length decides it: 20 bytes give (20 - 8) / 6 = 2
       items, while 21 bytes were refused above. */
    count = (buffer_size - IDENTIFIER_HEADER_SIZE) / IDENTIFIER_ITEM_SIZE;
    parameter_set = stream_parameter_set_create(count);
    if (parameter_set == NULL) {
        return NULL;
    }

    /* Checked and filled in one pass each, and hashed once, rather than item
     * by item through stream_parameter_set_add: the same sets and refusals
     * (repeated index, payload past 65535 bytes) without its quadratic cost,
     * and no memory beyond the set's own two blocks. */
    if (has_repeated_index(buffer, count, parameter_set->parameters)) {
        stream_parameter_set_destroy(parameter_set);
        return NULL;
    }
    for (i = 0; i < count; ++i) {
        const uint8_t *item = identifier_item(buffer, i);
        stream_fixed_size_parameter_t *parameter = &parameter_set->parameters[i];
        parameter->index = stream_packet_load_le32(item + ITEM_INDEX_OFFSET);
        parameter->size = stream_packet_load_le16(item + ITEM_SIZE_OFFSET);
        /* The new set has no buffers. The caller must attach one per entry, at least as large as
           its size, before stream_packet_parse_data will accept a packet. */
        parameter->data = NULL;
        payload_sum += parameter->size;
    }
    parameter_set->parameter_count = count;
    /* The order matters: the sum is tested before anything is hashed, so sizes 40000 and 30000 are
       refused at 70000. The recalculation then stores a hash computed from the entries, and only
       after that does comparing it with the packet's identifier mean anything. */
    if (payload_sum > UINT16_MAX ||
        parameter_set_recalculate_hash(parameter_set) != STREAM_PARAM_SET_SUCCESS ||
        parameter_set->parameter_set_identifier != read_identifier(buffer)) {
        stream_parameter_set_destroy(parameter_set);
        return NULL;
    }
    return parameter_set;
}

int stream_packet_create_data(stream_parameter_set_t *parameter_set, uint8_t *buffer,
                              size_t buffer_size, uint32_t timestamp,
                              uint32_t data_transmission_interval)
{
    size_t required_total_size;
    uint8_t *payload_write_ptr;
    size_t i;

    if (parameter_set == NULL || buffer == NULL) {
        return STREAM_PACKET_ERROR_INVALID;
    }
    if (!transmission_due(parameter_set->last_data_transmission_timestamp, timestamp,
                          data_transmission_interval)) {
        return 0;
    }
    if (lacks_parameter_array(parameter_set)) {
        return STREAM_PACKET_ERROR_INTERNAL;
    }
    if (!payload_size_consistent(parameter_set)) {
        return STREAM_PACKET_ERROR_OVERFLOW;
    }
    required_total_size = STREAM_PACKET_DATA_SIZE(parameter_set->payload_size);
    if (buffer_size < required_total_size) {
        return STREAM_PACKET_ERROR_BADSIZE;
    }
    /* The payload is written before the header. A missing data buffer found midway leaves some
       payload bytes in the buffer, but no header, and the sequence number and timestamp stay
       unchanged. */
    payload_write_ptr = buffer + DATA_HEADER_SIZE;
    for (i = 0; i < parameter_set->parameter_count; ++i) {
        const stream_fixed_size_parameter_t *parameter = &parameter_set->parameters[i];
        if (parameter->data == NULL) {
            return STREAM_PACKET_ERROR_NODATA;
        }
        memcpy(payload_write_ptr, parameter->data, parameter->size);
        payload_write_ptr += parameter->size;
    }
    write_header(buffer, STREAM_STREAM_PACKET_TYPE_DATA, parameter_set->parameter_set_identifier);
    write_sample_header(buffer, timestamp, parameter_set->last_transmission_sequence_number);
    /* The packet carries the value from before this increment, so the set holds the number for the
       next packet. It advances only when a packet was really built. */
    parameter_set->last_transmission_sequence_number++;
    STREAM_ASSERT((size_t)(payload_write_ptr - buffer) == required_total_size);
    parameter_set->last_data_transmission_timestamp = timestamp;
    return (int)required_total_size;
}

stream_packet_status_t stream_packet_parse_data(const uint8_t *buffer, size_t buffer_size,
                                                stream_parameter_set_t *parameter_set)
{
    size_t expected_total_size;
    const uint8_t *payload_ptr;
    size_t i;

    if (buffer == NULL || parameter_set == NULL) {
        return STREAM_PACKET_ERROR_INVALID;
    }
    if (lacks_parameter_array(parameter_set)) {
        return STREAM_PACKET_ERROR_INVALID;
    }
    if (buffer_size < DATA_HEADER_SIZE) {
        return STREAM_PACKET_ERROR_BADSIZE;
    }
    if (buffer[HEADER_TYPE_OFFSET] != STREAM_STREAM_PACKET_TYPE_DATA) {
        return STREAM_PACKET_ERROR_BADTYPE;
    }
    /* A different hash means that the packet belongs to another set, so its bytes cannot be
       divided up by this one's sizes. */
    if (read_identifier(buffer) != parameter_set->parameter_set_identifier) {
        return STREAM_PACKET_ERROR_BADHASH;
    }
    if (!payload_size_consistent(parameter_set)) {
        return STREAM_PACKET_ERROR_OVERFLOW;
    }
    expected_total_size = STREAM_PACKET_DATA_SIZE(parameter_set->payload_size);
    /* The length must match exactly, unlike the encoders, which accept a larger buffer. A payload
       size of 6 takes a packet of 16 bytes and refuses 15 or 17. */
    if (buffer_size != expected_total_size) {
        return STREAM_PACKET_ERROR_BADSIZE;
    }
    /* Buffers are checked in a pass of their own, so that a missing one is reported before any
       value has been overwritten. */
    for (i = 0; i < parameter_set->parameter_count; ++i) {
        if (parameter_set->parameters[i].data == NULL) {
            return STREAM_PACKET_ERROR_NODATA;
        }
    }
    payload_ptr = buffer + DATA_HEADER_SIZE;
    for (i = 0; i < parameter_set->parameter_count; ++i) {
        const stream_fixed_size_parameter_t *parameter = &parameter_set->parameters[i];
        /* Entries ahead of a zero-size one have already been copied when this returns, so the
           caller should not take an error to mean that all buffers still hold their old values. */
        if (parameter->size == 0) {
            return STREAM_PACKET_ERROR_BADSIZE;
        }
        /* Values lie back to back in set order: with sizes 2 and 4, bytes 10 and 11 go to the
           first entry and bytes 12 to 15 to the second. The packet's timestamp and sequence number
           are not read here. */
        memcpy(parameter->data, payload_ptr, parameter->size);
        payload_ptr += parameter->size;
    }
    STREAM_ASSERT((size_t)(payload_ptr - buffer) == expected_total_size);
    return STREAM_PACKET_SUCCESS;
}

int stream_packet_create_event(uint8_t *buffer, size_t buffer_size, stream_event_t event)
{
    size_t required;

    /* A NULL event_data is refused even when event_size is 0, so an event without payload still
       needs some pointer. */
    if (buffer == NULL || event.event_data == NULL) {
        return STREAM_PACKET_ERROR_INVALID;
    }
    required = STREAM_PACKET_EVENT_SIZE(event.event_size);
    if (buffer_size < required) {
        return STREAM_PACKET_ERROR_BADSIZE;
    }
    /* Being a memcpy, this needs event_data not to overlap the payload area of buffer, which
       matters when a parsed event is encoded again. */
    memcpy(buffer + EVENT_HEADER_SIZE, event.event_data, event.event_size);
    write_header(buffer, STREAM_STREAM_PACKET_TYPE_EVENT, event.event_id);
    write_sample_header(buffer, event.timestamp, event.event_sequence);
    return (int)required;
}

stream_packet_status_t stream_packet_parse_event(const uint8_t *buffer, size_t buffer_size,
                                                 stream_event_t *event)
{
    if (buffer == NULL || event == NULL) {
        return STREAM_PACKET_ERROR_INVALID;
    }
    /* The upper bound is 10 + 65535 = 65545 bytes, which lets the cast to 16 bits below keep the
       full size. A bare 10-byte header is valid and gives an event of size 0. The event is left
       untouched on every error. */
    if (buffer_size < EVENT_HEADER_SIZE || buffer_size > EVENT_PACKET_SIZE_MAX) {
        return STREAM_PACKET_ERROR_BADSIZE;
    }
    if (buffer[HEADER_TYPE_OFFSET] != STREAM_STREAM_PACKET_TYPE_EVENT) {
        return STREAM_PACKET_ERROR_BADTYPE;
    }
    /* Nothing is copied, so the packet buffer must stay alive and unchanged for as long as the
       event's data is used. */
    event->event_data = buffer + EVENT_HEADER_SIZE;
    event->event_size = (uint16_t)(buffer_size - EVENT_HEADER_SIZE);
    event->event_id = read_identifier(buffer);
    event->timestamp = stream_packet_load_le32(buffer + SAMPLE_TIMESTAMP_OFFSET);
    event->event_sequence = stream_packet_load_le16(buffer + SAMPLE_SEQUENCE_OFFSET);
    return STREAM_PACKET_SUCCESS;
}
