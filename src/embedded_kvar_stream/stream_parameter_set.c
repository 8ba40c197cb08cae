/*
 * Maintains an ordered list of parameters together with two values derived from it, a CRC over the
 * indices and the summed payload size. Creation and each successful change end in
 * stream_parameter_set_update_contents, which recomputes both from the entries in use instead of
 * patching them. Adding, removing and recomputing scan the list linearly, and nothing here locks,
 * so calls on one set must not overlap.
 */
#include "stream_parameter_set.h"

#include <stdlib.h>
#include <string.h>

#include "stream_private.h"

/* CRC-16/CCITT-FALSE step: polynomial 0x1021, MSB first, no reflection. */
static uint16_t crc16(uint16_t crc, const uint8_t *data, size_t length)
{
    size_t i;
    int bit;

    if (data == NULL && length != 0) {
        STREAM_ASSERT(0 && "NULL data pointer passed to crc16 with non-zero length");
        return crc;
    }
    for (i = 0; i < length; ++i) {
        /* The byte is folded into the top of the register, because bits leave from that end:
           0xFFFF with byte 0x01 becomes 0xFEFF before the eight shifts. */
        crc = (uint16_t)(crc ^ ((unsigned)data[i] << 8));
        for (bit = 0; bit < 8; ++bit) {
            if (crc & 0x8000u) {
                /* The cast drops the bit shifted out: 0x8000 becomes 0x10000, then 0x11021, and is
                   stored as 0x1021. */
                crc = (uint16_t)(((unsigned)crc << 1) ^ 0x1021u);
            } else {
                crc = (uint16_t)((unsigned)crc << 1);
            }
        }
    }
    return crc;
}

/* Restores the invariant: hash of the index list and low 16 bits of the size sum. */
static stream_parameter_set_status_t stream_parameter_set_update_contents(
    stream_parameter_set_t *parameter_set)
{
    uint16_t crc = 0xFFFFu;
    uint16_t payload_size = 0;
    size_t i;

    /* Spelled out so that the failure text names the null pointer constant. */
    STREAM_ASSERT(parameter_set != ((void *)0) &&
                  "NULL parameter_set passed to parameter_set_update_hash");
    /* parameter_set_clear accepts a set without an array and zeroes the count first, so this
       branch then yields the empty set's values, 0xFFFF and 0. */
    if (parameter_set->parameters == NULL) {
        STREAM_ASSERT(parameter_set->parameter_count == 0 &&
                      "Parameter array is NULL but count > 0");
    } else {
        for (i = 0; i < parameter_set->parameter_count; ++i) {
            const stream_fixed_size_parameter_t *parameter = &parameter_set->parameters[i];
            /* The index's little-endian bytes, whatever the host's byte order,
             * so that big- and little-endian devices agree on every identifier. */
            const uint8_t index_bytes[4] = {
                (uint8_t)parameter->index, (uint8_t)(parameter->index >> 8),
                (uint8_t)(parameter->index >> 16), (uint8_t)(parameter->index >> 24)};
            /* Only the index is hashed, so changing a size leaves the identifier alone, while the
               order of entries matters. Index 0x01020304 is fed as 04 03 02 01. */
            crc = crc16(crc, index_bytes, sizeof index_bytes);
            payload_size = (uint16_t)(payload_size + parameter->size);
        }
    }
    parameter_set->parameter_set_identifier = crc;
    parameter_set->payload_size = payload_size;
    return STREAM_PARAM_SET_SUCCESS;
}

stream_parameter_set_t *stream_parameter_set_create(size_t max_parameters)
{
    stream_parameter_set_t *parameter_set;

    /* The division keeps the multiplication in the malloc below from overflowing size_t. */
    if (max_parameters == 0 || max_parameters > SIZE_MAX / sizeof(stream_fixed_size_parameter_t)) {
        return NULL;
    }
    /* Zeroed memory gives the count, timestamps and sequence number their starting values. The
       entry array can stay uninitialised, since a count of 0 marks no entry as in use. */
    parameter_set = calloc(1, sizeof *parameter_set);
    if (parameter_set == NULL) {
        return NULL;
    }
    parameter_set->parameter_count_max = max_parameters;
    parameter_set->parameters = malloc(max_parameters * sizeof(stream_fixed_size_parameter_t));
    if (parameter_set->parameters == NULL) {
        free(parameter_set);
        return NULL;
    }
    stream_parameter_set_update_contents(parameter_set);
    return parameter_set;
}

void stream_parameter_set_destroy(stream_parameter_set_t *parameter_set)
{
    if (parameter_set == NULL) {
        return;
    }
    free(parameter_set->parameters);
    free(parameter_set);
}

stream_parameter_set_status_t stream_parameter_set_add(stream_parameter_set_t *parameter_set,
                                                       stream_fixed_size_parameter_t parameter)
{
    /* Summed in size_t so that the total cannot wrap before the limit test: 65535 passes, 65536 is
       refused. The checks all precede the first write, so a failed call leaves the set unchanged. */
    size_t payload_sum = parameter.size;
    size_t i;

    if (parameter_set == NULL || parameter_set->parameters == NULL) {
        return STREAM_PARAM_SET_ERROR_INVALID;
    }
    if (parameter_set->parameter_count >= parameter_set->parameter_count_max) {
        return STREAM_PARAM_SET_ERROR_FULL;
    }
    for (i = 0; i < parameter_set->parameter_count; ++i) {
        if (parameter_set->parameters[i].index == parameter.index) {
            return STREAM_PARAM_SET_ERROR_DUPLICATE;
        }
        payload_sum += parameter_set->parameters[i].size;
    }
    /* A data packet announces its payload length in 16 bits. */
    if (payload_sum > UINT16_MAX) {
        return STREAM_PARAM_SET_ERROR_FULL;
    }
    /* The struct copy includes the data pointer but not the bytes behind it, so that buffer
       remains the caller's. */
    parameter_set->parameters[parameter_set->parameter_count] = parameter;
    parameter_set->parameter_count++;
    return stream_parameter_set_update_contents(parameter_set);
}

stream_parameter_set_status_t stream_parameter_set_remove_by_index(
    stream_parameter_set_t *parameter_set, uint32_t parameter_index)
{
    size_t i;

    if (parameter_set == NULL || parameter_set->parameters == NULL) {
        return STREAM_PARAM_SET_ERROR_INVALID;
    }
    for (i = 0; i < parameter_set->parameter_count; ++i) {
        if (parameter_set->parameters[i].index == parameter_index) {
            /* Source and destination overlap, hence memmove. Removing entry 1 of 4 moves two
               entries down; removing the last one moves zero bytes. */
            memmove(&parameter_set->parameters[i], &parameter_set->parameters[i + 1],
                    (parameter_set->parameter_count - i - 1) *
                        sizeof(stream_fixed_size_parameter_t));
            parameter_set->parameter_count--;
            return stream_parameter_set_update_contents(parameter_set);
        }
    }
    return STREAM_PARAM_SET_ERROR_NOTFOUND;
}

stream_parameter_set_status_t parameter_set_clear(stream_parameter_set_t *parameter_set)
{
    if (parameter_set == NULL) {
        return STREAM_PARAM_SET_ERROR_INVALID;
    }
    parameter_set->parameter_count = 0;
    return stream_parameter_set_update_contents(parameter_set);
}

/* The checks of stream_parameter_set_add are not repeated here, so entries edited in place must
   already have unique indices and sizes that sum to at most 65535. */
stream_parameter_set_status_t parameter_set_recalculate_hash(stream_parameter_set_t *parameter_set)
{
    if (parameter_set == NULL) {
        return STREAM_PARAM_SET_ERROR_INVALID;
    }
    return stream_parameter_set_update_contents(parameter_set);
}
