/*
 * Helpers shared by the libFuzzer harnesses: a second, independent reading of
 * the wire format (little-endian fields, the CRC-16 content hash) and a check
 * that stops the run with a message, so that a broken invariant is a crash the
 * fuzzer records like any memory error.
 */
#ifndef KVAR_STREAM_FUZZ_SUPPORT_H
#define KVAR_STREAM_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "stream_packet.h"
#include "stream_parameter_set.h"

#define CHECK(condition)                                                                      \
    do {                                                                                      \
        if (!(condition)) {                                                                   \
            fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
            abort();                                                                          \
        }                                                                                     \
    } while (0)

static inline uint16_t le16(const uint8_t *bytes)
{
    return (uint16_t)(bytes[0] | bytes[1] << 8);
}

static inline uint32_t le32(const uint8_t *bytes)
{
    return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 |
           (uint32_t)bytes[3] << 24;
}

/* CRC-16/CCITT-FALSE over the little-endian bytes of each index, bit by bit,
 * written without looking at the library's table-free loop. */
static inline uint16_t expected_hash(const uint32_t *indices, size_t count)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < count; ++i) {
        for (int byte = 0; byte < 4; ++byte) {
            uint8_t value = (uint8_t)(indices[i] >> (8 * byte));
            for (int bit = 7; bit >= 0; --bit) {
                int feedback = ((crc >> 15) & 1) ^ ((value >> bit) & 1);
                crc = (uint16_t)(crc << 1);
                if (feedback) {
                    crc ^= 0x1021;
                }
            }
        }
    }
    return crc;
}

static inline uint16_t set_hash_of(const stream_parameter_set_t *set)
{
    uint32_t indices[64];
    uint32_t *all =
        set->parameter_count <= 64 ? indices : malloc(set->parameter_count * sizeof *all);
    CHECK(all != NULL);
    for (size_t i = 0; i < set->parameter_count; ++i) {
        all[i] = set->parameters[i].index;
    }
    uint16_t hash = expected_hash(all, set->parameter_count);
    if (all != indices) {
        free(all);
    }
    return hash;
}

static inline size_t size_sum_of(const stream_parameter_set_t *set)
{
    size_t sum = 0;
    for (size_t i = 0; i < set->parameter_count; ++i) {
        sum += set->parameters[i].size;
    }
    return sum;
}

static inline int bytes_equal(const uint8_t *left, const uint8_t *right, size_t length)
{
    return length == 0 || memcmp(left, right, length) == 0;
}

/* Marks output buffers, to see which bytes an encoder wrote. */
#define FILL 0xEE

/* A heap block of size bytes, every one FILL. */
static inline uint8_t *filled_buffer(size_t size)
{
    uint8_t *buffer = malloc(size);
    CHECK(buffer != NULL);
    memset(buffer, FILL, size);
    return buffer;
}

/* Checks that nothing wrote into a buffer from filled_buffer. */
static inline void untouched(const uint8_t *buffer, size_t size)
{
    for (size_t i = 0; i < size; ++i) {
        CHECK(buffer[i] == FILL);
    }
}

/* A copy in a heap block of exactly length bytes, so that AddressSanitizer
 * sees the first byte past it (its malloc(0) gives a block of no bytes). */
static inline uint8_t *exact_copy(const uint8_t *bytes, size_t length)
{
    uint8_t *copy = malloc(length);
    CHECK(copy != NULL);
    for (size_t i = 0; i < length; ++i) {
        copy[i] = bytes[i];
    }
    return copy;
}

#endif
