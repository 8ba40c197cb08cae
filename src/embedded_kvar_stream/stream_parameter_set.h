/*
 * Parameter-set record of the device stream protocol: an ordered list of
 * fixed-size parameters that are sampled together and sent as one data packet,
 * and its CRC-16 content hash over the parameter indices.
 *
 * Plain C11, no dependencies beyond the standard library, so that firmware can
 * compile it as it is. A set lives either on the heap (stream_parameter_set_create,
 * two allocations) or over storage the caller owns (stream_parameter_set_init,
 * no allocation at all).
 */
#ifndef EMBEDDED_KVAR_STREAM_STREAM_PARAMETER_SET_H
#define EMBEDDED_KVAR_STREAM_STREAM_PARAMETER_SET_H

#include <stddef.h>
#include <stdint.h>

/* Marks the functions that the Python module's shared object exports under
 * their plain C names (everything else in it is hidden); empty elsewhere. */
#if defined(__GNUC__) || defined(__clang__)
#define STREAM_EXPORT __attribute__((visibility("default")))
#else
#define STREAM_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One parameter of a set. */
typedef struct fixed_size_parameter {
    uint32_t index; /* parameter id, unique within a set */
    uint16_t size;  /* bytes of the value in every data packet */
    uint8_t *data;  /* caller's buffer of at least size bytes; may be NULL */
} stream_fixed_size_parameter_t;

/* A parameter set; entries 0 .. parameter_count - 1 are in use, in order. */
typedef struct stream_parameter_set {
    stream_fixed_size_parameter_t *parameters; /* owned, parameter_count_max entries */
    size_t parameter_count;
    size_t parameter_count_max;
    uint16_t parameter_set_identifier; /* CRC-16 over the indices in use */
    uint16_t payload_size;             /* sum of the sizes in use */
    uint16_t definition_identifier;    /* assigned by the device, never by the library */
    uint32_t last_header_transmission_timestamp;
    uint32_t last_data_transmission_timestamp;
    uint16_t last_transmission_sequence_number; /* carried by the next data packet */
} stream_parameter_set_t;

/* Results of the functions that change a set; success is 0, errors negative. */
typedef enum {
    STREAM_PARAM_SET_SUCCESS = 0,
    STREAM_PARAM_SET_ERROR_NOMEM = -1,     /* reserved: creation reports NULL instead */
    STREAM_PARAM_SET_ERROR_FULL = -2,      /* no room, or the payload would pass 65535 bytes */
    STREAM_PARAM_SET_ERROR_DUPLICATE = -3, /* the index is already in the set */
    STREAM_PARAM_SET_ERROR_NOTFOUND = -4,  /* the index is not in the set */
    STREAM_PARAM_SET_ERROR_INVALID = -5,   /* NULL set, or a set without a parameter array */
    STREAM_PARAM_SET_ERROR_INTERNAL = -6   /* reserved */
} stream_parameter_set_status_t;

/* Creates an empty set with room for max_parameters entries; NULL when
 * max_parameters is 0, too large to allocate, or memory runs out. */
STREAM_EXPORT stream_parameter_set_t *stream_parameter_set_create(size_t max_parameters);

/* Releases a set and its parameter array (not the data buffers); NULL is ignored. */
STREAM_EXPORT void stream_parameter_set_destroy(stream_parameter_set_t *parameter_set);

/* Appends a copy of parameter and updates hash and payload size. */
STREAM_EXPORT stream_parameter_set_status_t stream_parameter_set_add(
    stream_parameter_set_t *parameter_set, stream_fixed_size_parameter_t parameter);

/* Removes the entry whose index field equals parameter_index, keeping the order. */
STREAM_EXPORT stream_parameter_set_status_t stream_parameter_set_remove_by_index(
    stream_parameter_set_t *parameter_set, uint32_t parameter_index);

/* Removes every entry; capacity, definition identifier and pacing state stay. */
STREAM_EXPORT stream_parameter_set_status_t
parameter_set_clear(stream_parameter_set_t *parameter_set);

/* Recomputes hash and payload size after the caller edited entries in place. */
STREAM_EXPORT stream_parameter_set_status_t
parameter_set_recalculate_hash(stream_parameter_set_t *parameter_set);

/* Makes *parameter_set an empty set over the caller's array of max_parameters
 * entries, as stream_parameter_set_create would but without allocating: for
 * firmware that keeps its sets in static storage. Both stay the caller's, so
 * such a set is never passed to stream_parameter_set_destroy. Defined here,
 * not exported, so that it costs nothing where it is not used. */
static inline stream_parameter_set_status_t stream_parameter_set_init(
    stream_parameter_set_t *parameter_set, stream_fixed_size_parameter_t *parameters,
    size_t max_parameters)
{
    if (parameter_set == NULL || parameters == NULL || max_parameters == 0) {
        return STREAM_PARAM_SET_ERROR_INVALID;
    }
    parameter_set->parameters = parameters;
    parameter_set->parameter_count = 0;
    parameter_set->parameter_count_max = max_parameters;
    parameter_set->definition_identifier = 0;
    parameter_set->last_header_transmission_timestamp = 0;
    parameter_set->last_data_transmission_timestamp = 0;
    parameter_set->last_transmission_sequence_number = 0;
    return parameter_set_recalculate_hash(parameter_set);
}

#ifdef __cplusplus
}
#endif

#endif
