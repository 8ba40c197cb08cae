/*
 * libFuzzer harness: hostile bytes for the three packet parsers of the device
 * library. Each parser's answer is compared with what the packet layout
 * allows (accepted exactly when the bytes form a valid packet), accepted
 * packets must survive a trip through the matching encoder unchanged, and
 * refused ones must leave the set and its data buffers alone.
 *
 * The whole input is read as an event packet and as an identifier packet. For
 * the data parser it is split: byte 0 holds the mode flags below, byte 1 the
 * number of items (mod 16), then an identifier packet of that many items
 * describes the set, and the rest is the data packet.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_support.h"

enum {
    FROM_ADDS = 1,   /* build the set with stream_parameter_set_add, not by parsing */
    PATCH_HASH = 2,  /* give the data packet the set's hash, so that the copy loop is reached */
    RESIZE = 4,      /* edit one entry's size in place afterwards ... */
    RECALCULATE = 8, /* ... and recompute hash and payload size after the edit */
    DROP_BUFFER = 16 /* one parameter without a data buffer; bits 5-7 choose which */
};

static void check_event(const uint8_t *data, size_t size)
{
    stream_event_t event;
    memset(&event, 0, sizeof event);
    stream_packet_status_t status = stream_packet_parse_event(data, size, &event);

    if (size < 10 || size > 10 + UINT16_MAX) {
        /* Past 65545 bytes event_size could not describe the payload. */
        CHECK(status == STREAM_PACKET_ERROR_BADSIZE);
        return;
    }
    if (data[0] != STREAM_STREAM_PACKET_TYPE_EVENT) {
        CHECK(status == STREAM_PACKET_ERROR_BADTYPE);
        return;
    }
    CHECK(status == STREAM_PACKET_SUCCESS);
    CHECK(event.event_data == data + 10);
    CHECK(event.event_size == size - 10);
    CHECK(event.event_id == le16(data + 1));
    CHECK(event.timestamp == le32(data + 4));
    CHECK(event.event_sequence == le16(data + 8));

    uint8_t *out = filled_buffer(size);
    CHECK(stream_packet_create_event(out, size - 1, event) == STREAM_PACKET_ERROR_BADSIZE);
    untouched(out, size);
    CHECK(stream_packet_create_event(out, size, event) == (int)size);
    CHECK(bytes_equal(out, data, 3) && out[3] == FILL && bytes_equal(out + 4, data + 4, size - 4));
    free(out);
}

static int compare_u32(const void *left, const void *right)
{
    uint32_t a = *(const uint32_t *)left, b = *(const uint32_t *)right;
    return (a > b) - (a < b);
}

/* Whether the bytes form an identifier packet that a receiver may trust. */
static int valid_identifier_packet(const uint8_t *data, size_t size)
{
    if (size < 8 || data[0] != STREAM_STREAM_PACKET_TYPE_IDENTIFIER || (size - 8) % 6 != 0) {
        return 0;
    }
    size_t count = (size - 8) / 6;
    if (count == 0) {
        return 0;
    }
    uint32_t *indices = malloc(count * sizeof *indices);
    CHECK(indices != NULL);
    size_t payload = 0;
    for (size_t i = 0; i < count; ++i) {
        indices[i] = le32(data + 8 + 6 * i);
        payload += le16(data + 8 + 6 * i + 4);
    }
    int valid = payload <= UINT16_MAX && expected_hash(indices, count) == le16(data + 1);
    qsort(indices, count, sizeof *indices, compare_u32);
    for (size_t i = 1; i < count && valid; ++i) {
        valid = indices[i] != indices[i - 1];
    }
    free(indices);
    return valid;
}

static void check_identifier(const uint8_t *data, size_t size)
{
    stream_parameter_set_t *set = stream_packet_parse_identifier(data, size);
    CHECK((set != NULL) == valid_identifier_packet(data, size));
    if (set == NULL) {
        return;
    }
    size_t count = (size - 8) / 6;
    CHECK(set->parameter_count == count && set->parameter_count_max == count);
    for (size_t i = 0; i < count; ++i) {
        CHECK(set->parameters[i].index == le32(data + 8 + 6 * i));
        CHECK(set->parameters[i].size == le16(data + 8 + 6 * i + 4));
        CHECK(set->parameters[i].data == NULL);
    }
    CHECK(set->parameter_set_identifier == le16(data + 1));
    CHECK(set->payload_size == size_sum_of(set));
    /* The packet's definition identifier is not read, and a parsed set has sent nothing. */
    CHECK(set->definition_identifier == 0);
    CHECK(set->last_header_transmission_timestamp == 0 &&
          set->last_data_transmission_timestamp == 0 &&
          set->last_transmission_sequence_number == 0);

    CHECK(parameter_set_recalculate_hash(set) == STREAM_PARAM_SET_SUCCESS);
    CHECK(set->parameter_set_identifier == le16(data + 1));
    CHECK(set->payload_size == size_sum_of(set));

    uint8_t *out = filled_buffer(size);
    CHECK(stream_packet_create_identifier(set, out, size - 1, 0, 0) == STREAM_PACKET_ERROR_BADSIZE);
    untouched(out, size);
    CHECK(stream_packet_create_identifier(set, out, size, 0, 0) == (int)size);
    CHECK(bytes_equal(out, data, 3) && out[3] == FILL && le32(out + 4) == 0 &&
          bytes_equal(out + 8, data + 8, size - 8));
    free(out);
    stream_parameter_set_destroy(set);
}

/* The set described by the first 8 + 6 * count bytes, or NULL. */
static stream_parameter_set_t *make_set(uint8_t mode, const uint8_t *description, size_t count)
{
    if (!(mode & FROM_ADDS)) {
        return stream_packet_parse_identifier(description, 8 + 6 * count);
    }
    stream_parameter_set_t *set = stream_parameter_set_create(count ? count : 1);
    CHECK(set != NULL);
    for (size_t i = 0; i < count; ++i) {
        stream_fixed_size_parameter_t parameter = {le32(description + 8 + 6 * i),
                                                   le16(description + 8 + 6 * i + 4), NULL};
        /* Repeats and sizes past the payload limit are refused; the rest is the set. */
        (void)stream_parameter_set_add(set, parameter);
    }
    return set;
}

static void check_data(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return;
    }
    const uint8_t mode = data[0];
    const size_t count = data[1] % 16;
    const uint8_t *description = data + 2;
    if (size - 2 < 8 + 6 * count) {
        return;
    }
    const size_t packet_size = size - 2 - (8 + 6 * count);
    uint8_t *packet = exact_copy(description + 8 + 6 * count, packet_size);

    stream_parameter_set_t *set = make_set(mode, description, count);
    if (set == NULL) {
        free(packet);
        return;
    }
    const size_t n = set->parameter_count;
    if ((mode & RESIZE) && n > 0) {
        /* The description's reserved byte and definition identifier are free for this. */
        set->parameters[description[3] % n].size = le16(description + 4);
        if (mode & RECALCULATE) {
            CHECK(parameter_set_recalculate_hash(set) == STREAM_PARAM_SET_SUCCESS);
        }
    }
    /* Every buffer exactly as large as its parameter claims, filled with a
     * pattern that shows which bytes the parser wrote. */
    uint8_t **buffers = calloc(n ? n : 1, sizeof *buffers);
    CHECK(buffers != NULL);
    for (size_t i = 0; i < n; ++i) {
        buffers[i] = malloc(set->parameters[i].size);
        CHECK(buffers[i] != NULL);
        memset(buffers[i], (int)(0xA0 + i), set->parameters[i].size);
        set->parameters[i].data = buffers[i];
    }
    if ((mode & DROP_BUFFER) && n > 0) {
        set->parameters[(mode >> 5) % n].data = NULL;
    }
    if ((mode & PATCH_HASH) && packet_size >= 3) {
        memcpy(packet + 1, &set->parameter_set_identifier, 2);
    }

    const stream_parameter_set_t before = *set;
    stream_fixed_size_parameter_t *entries = malloc((n ? n : 1) * sizeof *entries);
    CHECK(entries != NULL);
    memcpy(entries, set->parameters, n * sizeof *entries);

    const stream_packet_status_t status = stream_packet_parse_data(packet, packet_size, set);

    const size_t sum = size_sum_of(set);
    int every_buffer = 1, zero_size = 0;
    for (size_t i = 0; i < n; ++i) {
        every_buffer &= set->parameters[i].data != NULL;
        zero_size |= set->parameters[i].size == 0;
    }
    const int valid = packet_size >= 10 && packet[0] == STREAM_STREAM_PACKET_TYPE_DATA &&
                      le16(packet + 1) == set->parameter_set_identifier &&
                      sum == set->payload_size && packet_size == 10 + sum && every_buffer &&
                      !zero_size;
    CHECK((status == STREAM_PACKET_SUCCESS) == valid);
    CHECK(status <= STREAM_PACKET_SUCCESS && status >= STREAM_PACKET_ERROR_NOMEM);

    /* A parser never changes the set's record. */
    CHECK(set->parameters == before.parameters && set->parameter_count == before.parameter_count &&
          set->parameter_count_max == before.parameter_count_max &&
          set->parameter_set_identifier == before.parameter_set_identifier &&
          set->payload_size == before.payload_size &&
          set->definition_identifier == before.definition_identifier &&
          set->last_header_transmission_timestamp == before.last_header_transmission_timestamp &&
          set->last_data_transmission_timestamp == before.last_data_transmission_timestamp &&
          set->last_transmission_sequence_number == before.last_transmission_sequence_number);
    for (size_t i = 0; i < n; ++i) {
        CHECK(set->parameters[i].index == entries[i].index &&
              set->parameters[i].size == entries[i].size &&
              set->parameters[i].data == entries[i].data);
    }

    if (valid) {
        size_t offset = 10;
        for (size_t i = 0; i < n; ++i) {
            CHECK(bytes_equal(buffers[i], packet + offset, set->parameters[i].size));
            offset += set->parameters[i].size;
        }
        /* Back through the encoder: the same header fields and payload. */
        uint8_t *out = filled_buffer(packet_size);
        const uint32_t timestamp = le32(packet + 4);
        CHECK(stream_packet_create_data(set, out, packet_size - 1, timestamp, 0) ==
              STREAM_PACKET_ERROR_BADSIZE);
        untouched(out, packet_size);
        CHECK(stream_packet_create_data(set, out, packet_size, timestamp, 0) == (int)packet_size);
        CHECK(bytes_equal(out, packet, 3) && out[3] == FILL && le32(out + 4) == timestamp &&
              le16(out + 8) == 0 && bytes_equal(out + 10, packet + 10, packet_size - 10));
        CHECK(set->last_transmission_sequence_number == 1 &&
              set->last_data_transmission_timestamp == timestamp);
        free(out);
    } else if (!zero_size) {
        /* Only a zero-size entry stops the copy midway; every other refusal
         * comes before the first byte is written. */
        for (size_t i = 0; i < n; ++i) {
            for (size_t b = 0; b < set->parameters[i].size; ++b) {
                CHECK(buffers[i][b] == (uint8_t)(0xA0 + i));
            }
        }
    }

    for (size_t i = 0; i < n; ++i) {
        free(buffers[i]);
    }
    free(buffers);
    free(entries);
    free(packet);
    stream_parameter_set_destroy(set);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check_event(data, size);
    check_identifier(data, size);
    check_data(data, size);
    return 0;
}
