/*
 * libFuzzer harness: one parameter set driven through a program of operations
 * read from the input (adds, removes, clears, in-place edits followed by
 * parameter_set_recalculate_hash, identifier and data packets made and parsed
 * back), checked after every step against a plain model of what the set must
 * hold: entries, CRC-16 hash, payload size, pacing state.
 *
 * Byte 0 sets the capacity, bytes 1-2 the definition identifier; then each
 * operation is one byte followed by its arguments. Indices are drawn from a
 * handful of small values most of the time, so that repeats are common, and
 * sizes are small unless their first byte asks for 16 bits.
 */
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_support.h"

#define CAPACITY_MAX 16

typedef struct {
    uint32_t index;
    uint16_t size;
} entry_t;

typedef struct {
    entry_t entries[CAPACITY_MAX];
    size_t count;
    size_t capacity;
    uint16_t definition_identifier;
    uint32_t last_header_timestamp;
    uint32_t last_data_timestamp;
    uint16_t sequence_number;
} model_t;

typedef struct {
    const uint8_t *next;
    size_t left;
} reader_t;

/* Reads count bytes little-endian; 0 past the end, which ends the program. */
static uint32_t take(reader_t *reader, size_t count)
{
    uint32_t value = 0;
    if (reader->left < count) {
        reader->left = 0;
        return 0;
    }
    for (size_t i = 0; i < count; ++i) {
        value |= (uint32_t)reader->next[i] << (8 * i);
    }
    reader->next += count;
    reader->left -= count;
    return value;
}

static uint32_t take_index(reader_t *reader)
{
    uint32_t choice = take(reader, 1);
    return (choice & 0x80) ? take(reader, 4) : choice & 7;
}

/* Mostly small sizes, a full 16-bit one when the first byte's top bit is set:
 * large values make every step slow, and a few suffice to pass 65535. */
static uint16_t take_size(reader_t *reader)
{
    uint32_t choice = take(reader, 1);
    return (uint16_t)((choice & 0x80) ? take(reader, 2) : choice & 0x7F);
}

static size_t model_sum(const model_t *model)
{
    size_t sum = 0;
    for (size_t i = 0; i < model->count; ++i) {
        sum += model->entries[i].size;
    }
    return sum;
}

static size_t model_find(const model_t *model, uint32_t index)
{
    for (size_t i = 0; i < model->count; ++i) {
        if (model->entries[i].index == index) {
            return i;
        }
    }
    return model->count;
}

static int model_indices_distinct(const model_t *model)
{
    for (size_t i = 0; i < model->count; ++i) {
        for (size_t j = i + 1; j < model->count; ++j) {
            if (model->entries[i].index == model->entries[j].index) {
                return 0;
            }
        }
    }
    return 1;
}

static void check_against_model(const stream_parameter_set_t *set, const model_t *model)
{
    uint32_t indices[CAPACITY_MAX];
    CHECK(set->parameter_count == model->count);
    CHECK(set->parameter_count_max == model->capacity);
    for (size_t i = 0; i < model->count; ++i) {
        CHECK(set->parameters[i].index == model->entries[i].index);
        CHECK(set->parameters[i].size == model->entries[i].size);
        indices[i] = model->entries[i].index;
    }
    CHECK(set->parameter_set_identifier == expected_hash(indices, model->count));
    CHECK(set->payload_size == (uint16_t)model_sum(model));
    CHECK(set->definition_identifier == model->definition_identifier);
    CHECK(set->last_header_transmission_timestamp == model->last_header_timestamp);
    CHECK(set->last_data_transmission_timestamp == model->last_data_timestamp);
    CHECK(set->last_transmission_sequence_number == model->sequence_number);
}

static void add(stream_parameter_set_t *set, model_t *model, reader_t *reader)
{
    stream_fixed_size_parameter_t parameter = {take_index(reader), take_size(reader), NULL};
    stream_parameter_set_status_t expected = STREAM_PARAM_SET_SUCCESS;
    if (model->count >= model->capacity) {
        expected = STREAM_PARAM_SET_ERROR_FULL;
    } else if (model_find(model, parameter.index) < model->count) {
        expected = STREAM_PARAM_SET_ERROR_DUPLICATE;
    } else if (model_sum(model) + parameter.size > UINT16_MAX) {
        expected = STREAM_PARAM_SET_ERROR_FULL;
    }
    CHECK(stream_parameter_set_add(set, parameter) == expected);
    if (expected == STREAM_PARAM_SET_SUCCESS) {
        model->entries[model->count++] = (entry_t){parameter.index, parameter.size};
    }
}

static void remove_index(stream_parameter_set_t *set, model_t *model, reader_t *reader)
{
    uint32_t index = take_index(reader);
    size_t position = model_find(model, index);
    if (position == model->count) {
        CHECK(stream_parameter_set_remove_by_index(set, index) == STREAM_PARAM_SET_ERROR_NOTFOUND);
        return;
    }
    CHECK(stream_parameter_set_remove_by_index(set, index) == STREAM_PARAM_SET_SUCCESS);
    memmove(&model->entries[position], &model->entries[position + 1],
            (model->count - position - 1) * sizeof model->entries[0]);
    model->count--;
}

/* What a device may do by hand: rewrite an entry, then restore hash and
 * payload size. Repeated indices and sums past 65535 become possible. */
static void edit(stream_parameter_set_t *set, model_t *model, reader_t *reader)
{
    size_t position = take(reader, 1);
    uint32_t index = take_index(reader);
    uint16_t size = take_size(reader);
    if (model->count == 0) {
        return;
    }
    position %= model->count;
    set->parameters[position].index = model->entries[position].index = index;
    set->parameters[position].size = model->entries[position].size = size;
    CHECK(parameter_set_recalculate_hash(set) == STREAM_PARAM_SET_SUCCESS);
}

static void identifier_packet(stream_parameter_set_t *set, model_t *model, reader_t *reader)
{
    uint32_t timestamp = take(reader, 4);
    uint32_t interval = take(reader, 1);
    size_t short_by = take(reader, 1) & 1;
    size_t required = 8 + 6 * model->count;
    size_t buffer_size = required - short_by;
    uint8_t *buffer = filled_buffer(buffer_size);

    int result = stream_packet_create_identifier(set, buffer, buffer_size, timestamp, interval);
    if ((uint32_t)(timestamp - model->last_header_timestamp) < interval) {
        CHECK(result == 0);
        untouched(buffer, buffer_size);
        free(buffer);
        return;
    }
    model->last_header_timestamp = timestamp; /* even when the buffer is too small */
    if (short_by) {
        CHECK(result == STREAM_PACKET_ERROR_BADSIZE);
        untouched(buffer, buffer_size);
        free(buffer);
        return;
    }
    CHECK(result == (int)required);
    CHECK(buffer[0] == STREAM_STREAM_PACKET_TYPE_IDENTIFIER);
    CHECK(le16(buffer + 1) == set->parameter_set_identifier && buffer[3] == FILL);
    CHECK(le32(buffer + 4) == model->definition_identifier);
    for (size_t i = 0; i < model->count; ++i) {
        CHECK(le32(buffer + 8 + 6 * i) == model->entries[i].index);
        CHECK(le16(buffer + 8 + 6 * i + 4) == model->entries[i].size);
    }

    /* A receiver accepts exactly the sets that add could have built. */
    stream_parameter_set_t *parsed = stream_packet_parse_identifier(buffer, required);
    int acceptable =
        model->count > 0 && model_indices_distinct(model) && model_sum(model) <= UINT16_MAX;
    CHECK((parsed != NULL) == acceptable);
    if (parsed != NULL) {
        model_t received = *model;
        received.capacity = model->count;
        received.definition_identifier = 0;
        received.last_header_timestamp = received.last_data_timestamp = 0;
        received.sequence_number = 0;
        check_against_model(parsed, &received);
        stream_parameter_set_destroy(parsed);
    }
    free(buffer);
}

static void data_packet(stream_parameter_set_t *set, model_t *model, reader_t *reader)
{
    uint32_t timestamp = take(reader, 4);
    uint32_t interval = take(reader, 1);
    uint8_t flags = (uint8_t)take(reader, 1);
    size_t short_by = flags & 1;
    size_t missing = (flags & 2) && model->count ? (flags >> 2) % model->count : model->count;
    size_t sum = model_sum(model);
    size_t buffer_size = 10 + (sum <= UINT16_MAX ? sum : 0) - short_by;

    uint8_t *sent[CAPACITY_MAX] = {0}, *received[CAPACITY_MAX] = {0};
    for (size_t i = 0; i < model->count; ++i) {
        size_t size = model->entries[i].size;
        sent[i] = malloc(size);
        received[i] = malloc(size);
        CHECK(sent[i] != NULL && received[i] != NULL);
        memset(sent[i], (int)(i + 1), size);
        memset(received[i], FILL, size);
        set->parameters[i].data = i == missing ? NULL : sent[i];
    }
    uint8_t *buffer = filled_buffer(buffer_size);

    int result = stream_packet_create_data(set, buffer, buffer_size, timestamp, interval);
    if ((uint32_t)(timestamp - model->last_data_timestamp) < interval) {
        CHECK(result == 0);
        untouched(buffer, buffer_size);
    } else if (sum > UINT16_MAX) {
        /* payload_size holds only the low 16 bits: refused before any byte. */
        CHECK(result == STREAM_PACKET_ERROR_OVERFLOW);
        untouched(buffer, buffer_size);
    } else if (short_by) {
        CHECK(result == STREAM_PACKET_ERROR_BADSIZE);
        untouched(buffer, buffer_size);
    } else if (missing < model->count) {
        CHECK(result == STREAM_PACKET_ERROR_NODATA);
        CHECK(buffer[0] == FILL); /* no header for a packet that was not made */
    } else {
        CHECK(result == (int)buffer_size);
        CHECK(buffer[0] == STREAM_STREAM_PACKET_TYPE_DATA);
        CHECK(le16(buffer + 1) == set->parameter_set_identifier && buffer[3] == FILL);
        CHECK(le32(buffer + 4) == timestamp && le16(buffer + 8) == model->sequence_number);
        model->sequence_number++;
        model->last_data_timestamp = timestamp;

        /* Parsed back into fresh buffers: every value arrives, unless a
         * zero-size entry makes the packet unreadable. */
        int zero_size = 0;
        for (size_t i = 0; i < model->count; ++i) {
            set->parameters[i].data = received[i];
            zero_size |= model->entries[i].size == 0;
        }
        stream_packet_status_t status = stream_packet_parse_data(buffer, buffer_size, set);
        CHECK(status == (zero_size ? STREAM_PACKET_ERROR_BADSIZE : STREAM_PACKET_SUCCESS));
        for (size_t i = 0; i < model->count && !zero_size; ++i) {
            CHECK(bytes_equal(received[i], sent[i], model->entries[i].size));
        }
    }

    for (size_t i = 0; i < model->count; ++i) {
        set->parameters[i].data = NULL;
        free(sent[i]);
        free(received[i]);
    }
    free(buffer);
}

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reader_t reader = {data, size};
    model_t model;
    memset(&model, 0, sizeof model);
    model.capacity = 1 + take(&reader, 1) % CAPACITY_MAX;
    model.definition_identifier = (uint16_t)take(&reader, 2);

    stream_parameter_set_t *set = stream_parameter_set_create(model.capacity);
    CHECK(set != NULL);
    set->definition_identifier = model.definition_identifier;
    check_against_model(set, &model);

    while (reader.left > 0) {
        switch (take(&reader, 1) % 6) {
        case 0:
            add(set, &model, &reader);
            break;
        case 1:
            remove_index(set, &model, &reader);
            break;
        case 2:
            CHECK(parameter_set_clear(set) == STREAM_PARAM_SET_SUCCESS);
            model.count = 0;
            break;
        case 3:
            edit(set, &model, &reader);
            break;
        case 4:
            identifier_packet(set, &model, &reader);
            break;
        default:
            data_packet(set, &model, &reader);
            break;
        }
        check_against_model(set, &model);
    }
    stream_parameter_set_destroy(set);
    return 0;
}
