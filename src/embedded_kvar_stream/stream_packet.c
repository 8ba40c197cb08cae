#include "stream_packet.h"

#include <assert.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>

/* Buffers carry no alignment guarantee, so every multi-byte field goes through
 * memcpy at the offset its packed record gives it. */
#define HEADER_TYPE_OFFSET offsetof(stream_packet_header_t, type)
#define HEADER_IDENTIFIER_OFFSET offsetof(stream_packet_header_t, identifier)
#define IDENTIFIER_HEADER_SIZE sizeof(streaming_identifier_packet_header_t)
#define IDENTIFIER_ITEM_SIZE sizeof(streaming_identifier_item_t)
#define DATA_HEADER_SIZE sizeof(streaming_data_packet_header_t)
#define EVENT_HEADER_SIZE sizeof(streaming_event_packet_header_t)
/* The longest event payload that event_size can describe. */
#define EVENT_PACKET_SIZE_MAX (EVENT_HEADER_SIZE + UINT16_MAX)

_Static_assert(sizeof(stream_packet_header_t) == 4, "packed common header");
_Static_assert(IDENTIFIER_HEADER_SIZE == 8, "packed identifier header");
_Static_assert(IDENTIFIER_ITEM_SIZE == 6, "packed identifier item");
_Static_assert(DATA_HEADER_SIZE == 10, "packed data header");
_Static_assert(EVENT_HEADER_SIZE == 10, "packed event header");
_Static_assert(offsetof(streaming_data_packet_header_t, timestamp) ==
                   offsetof(streaming_event_packet_header_t, timestamp) &&
               offsetof(streaming_data_packet_header_t, sequence_number) ==
                   offsetof(streaming_event_packet_header_t, sequence_number),
               "data and event headers share their layout");

static void write_header(uint8_t *buffer, stream_packet_type_t type, uint16_t identifier)
{
    buffer[HEADER_TYPE_OFFSET] = (uint8_t)type;
    memcpy(buffer + HEADER_IDENTIFIER_OFFSET, &identifier, sizeof identifier);
}

/* Timestamp and sequence number of data and event packets. */
static void write_sample_header(uint8_t *buffer, uint32_t timestamp, uint16_t sequence_number)
{
    memcpy(buffer + offsetof(streaming_data_packet_header_t, timestamp), &timestamp,
           sizeof timestamp);
    memcpy(buffer + offsetof(streaming_data_packet_header_t, sequence_number), &sequence_number,
           sizeof sequence_number);
}

static uint16_t read_identifier(const uint8_t *buffer)
{
    uint16_t identifier;
    memcpy(&identifier, buffer + HEADER_IDENTIFIER_OFFSET, sizeof identifier);
    return identifier;
}

/* Unsigned difference, so a wrap of the sender's clock does not stall pacing. */
static int transmission_due(uint32_t last, uint32_t timestamp, uint32_t interval)
{
    return (uint32_t)(timestamp - last) >= interval;
}

/* True when parameters is NULL although entries are claimed to be in use. */
static int lacks_parameter_array(const stream_parameter_set_t *parameter_set)
{
    return parameter_set->parameters == NULL && parameter_set->parameter_count != 0;
}

/* payload_size is only trustworthy while it equals the real size sum; a set
 * edited by hand (or past 65535 bytes) must not steer a copy loop. */
static int payload_size_consistent(const stream_parameter_set_t *parameter_set)
{
    size_t sum = 0;
    size_t i;

    for (i = 0; i < parameter_set->parameter_count; ++i) {
        sum += parameter_set->parameters[i].size;
    }
    return sum == parameter_set->payload_size;
}

static int compare_indices(const void *left, const void *right)
{
    uint32_t a = *(const uint32_t *)left;
    uint32_t b = *(const uint32_t *)right;
    return (a > b) - (a < b);
}

/* Sorting a scratch copy keeps a hostile packet of N items at O(N log N);
 * returns -1 when the scratch copy cannot be allocated. */
static int has_repeated_index(const stream_parameter_set_t *parameter_set)
{
    size_t count = parameter_set->parameter_count;
    uint32_t *indices;
    size_t i;
    int repeated = 0;

    if (count < 2) {
        return 0;
    }
    indices = malloc(count * sizeof *indices);
    if (indices == NULL) {
        return -1;
    }
    for (i = 0; i < count; ++i) {
        indices[i] = parameter_set->parameters[i].index;
    }
    qsort(indices, count, sizeof *indices, compare_indices);
    for (i = 1; i < count && !repeated; ++i) {
        repeated = indices[i] == indices[i - 1];
    }
    free(indices);
    return repeated;
}

int stream_packet_create_identifier(stream_parameter_set_t *parameter_set, uint8_t *buffer,
                                    size_t buffer_size, uint32_t timestamp,
                                    uint32_t header_transmission_interval)
{
    size_t required;
    size_t i;
    uint32_t definition_identifier;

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
    if (parameter_set->parameter_count > (INT_MAX - IDENTIFIER_HEADER_SIZE) / IDENTIFIER_ITEM_SIZE) {
        return STREAM_PACKET_ERROR_OVERFLOW;
    }
    required = IDENTIFIER_HEADER_SIZE + IDENTIFIER_ITEM_SIZE * parameter_set->parameter_count;
    if (buffer_size < required) {
        return STREAM_PACKET_ERROR_BADSIZE;
    }
    for (i = 0; i < parameter_set->parameter_count; ++i) {
        const stream_fixed_size_parameter_t *parameter = &parameter_set->parameters[i];
        uint8_t *item = buffer + IDENTIFIER_HEADER_SIZE + i * IDENTIFIER_ITEM_SIZE;
        memcpy(item + offsetof(streaming_identifier_item_t, index), &parameter->index,
               sizeof parameter->index);
        memcpy(item + offsetof(streaming_identifier_item_t, size), &parameter->size,
               sizeof parameter->size);
    }
    write_header(buffer, STREAM_STREAM_PACKET_TYPE_IDENTIFIER,
                 parameter_set->parameter_set_identifier);
    definition_identifier = parameter_set->definition_identifier;
    memcpy(buffer + offsetof(streaming_identifier_packet_header_t, definition_identifier),
           &definition_identifier, sizeof definition_identifier);
    return (int)required;
}

stream_parameter_set_t *stream_packet_parse_identifier(const uint8_t *buffer, size_t buffer_size)
{
    stream_parameter_set_t *parameter_set;
    size_t count;
    size_t payload_sum = 0;
    size_t i;

    if (buffer == NULL || buffer_size < IDENTIFIER_HEADER_SIZE) {
        return NULL;
    }
    if (buffer[HEADER_TYPE_OFFSET] != STREAM_STREAM_PACKET_TYPE_IDENTIFIER) {
        return NULL;
    }
    if ((buffer_size - IDENTIFIER_HEADER_SIZE) % IDENTIFIER_ITEM_SIZE != 0) {
        return NULL;
    }
    count = (buffer_size - IDENTIFIER_HEADER_SIZE) / IDENTIFIER_ITEM_SIZE;
    parameter_set = stream_parameter_set_create(count);
    if (parameter_set == NULL) {
        return NULL;
    }

    /* Filled in one pass and hashed once, rather than item by item through
     * stream_parameter_set_add: the same sets and refusals (repeated index,
     * payload past 65535 bytes) without its quadratic cost. */
    for (i = 0; i < count; ++i) {
        const uint8_t *item = buffer + IDENTIFIER_HEADER_SIZE + i * IDENTIFIER_ITEM_SIZE;
        stream_fixed_size_parameter_t *parameter = &parameter_set->parameters[i];
        memcpy(&parameter->index, item + offsetof(streaming_identifier_item_t, index),
               sizeof parameter->index);
        memcpy(&parameter->size, item + offsetof(streaming_identifier_item_t, size),
               sizeof parameter->size);
        parameter->data = NULL;
        payload_sum += parameter->size;
    }
    parameter_set->parameter_count = count;
    if (payload_sum > UINT16_MAX || has_repeated_index(parameter_set) != 0 ||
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
    required_total_size = DATA_HEADER_SIZE + parameter_set->payload_size;
    if (buffer_size < required_total_size) {
        return STREAM_PACKET_ERROR_BADSIZE;
    }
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
    parameter_set->last_transmission_sequence_number++;
    assert((size_t)(payload_write_ptr - buffer) == required_total_size);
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
    if (read_identifier(buffer) != parameter_set->parameter_set_identifier) {
        return STREAM_PACKET_ERROR_BADHASH;
    }
    if (!payload_size_consistent(parameter_set)) {
        return STREAM_PACKET_ERROR_OVERFLOW;
    }
    expected_total_size = DATA_HEADER_SIZE + parameter_set->payload_size;
    if (buffer_size != expected_total_size) {
        return STREAM_PACKET_ERROR_BADSIZE;
    }
    for (i = 0; i < parameter_set->parameter_count; ++i) {
        if (parameter_set->parameters[i].data == NULL) {
            return STREAM_PACKET_ERROR_NODATA;
        }
    }
    payload_ptr = buffer + DATA_HEADER_SIZE;
    for (i = 0; i < parameter_set->parameter_count; ++i) {
        const stream_fixed_size_parameter_t *parameter = &parameter_set->parameters[i];
        if (parameter->size == 0) {
            return STREAM_PACKET_ERROR_BADSIZE;
        }
        memcpy(parameter->data, payload_ptr, parameter->size);
        payload_ptr += parameter->size;
    }
    assert((size_t)(payload_ptr - buffer) == expected_total_size);
    return STREAM_PACKET_SUCCESS;
}

int stream_packet_create_event(uint8_t *buffer, size_t buffer_size, stream_event_t event)
{
    size_t required;

    if (buffer == NULL || event.event_data == NULL) {
        return STREAM_PACKET_ERROR_INVALID;
    }
    required = EVENT_HEADER_SIZE + event.event_size;
    if (buffer_size < required) {
        return STREAM_PACKET_ERROR_BADSIZE;
    }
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
    if (buffer_size < EVENT_HEADER_SIZE || buffer_size > EVENT_PACKET_SIZE_MAX) {
        return STREAM_PACKET_ERROR_BADSIZE;
    }
    if (buffer[HEADER_TYPE_OFFSET] != STREAM_STREAM_PACKET_TYPE_EVENT) {
        return STREAM_PACKET_ERROR_BADTYPE;
    }
    event->event_data = buffer + EVENT_HEADER_SIZE;
    event->event_size = (uint16_t)(buffer_size - EVENT_HEADER_SIZE);
    event->event_id = read_identifier(buffer);
    memcpy(&event->timestamp, buffer + offsetof(streaming_event_packet_header_t, timestamp),
           sizeof event->timestamp);
    memcpy(&event->event_sequence,
           buffer + offsetof(streaming_event_packet_header_t, sequence_number),
           sizeof event->event_sequence);
    return STREAM_PACKET_SUCCESS;
}
