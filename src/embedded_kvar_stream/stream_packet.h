/*
 * Wire format of the device stream protocol and the codec that creates and
 * parses its packets. Every packet is one buffer opening with a 4-byte header;
 * records are byte-packed and multi-byte fields are little-endian. The packed
 * records below document the layout; the codec stores and loads their fields
 * byte by byte, so it produces the same bytes on big- and little-endian hosts.
 * Parameter and event values are copied as the caller's bytes, never swapped.
 *
 * The functions keep no state; the only state they touch is the parameter set
 * passed to them. Only stream_packet_parse_identifier allocates.
 */
#ifndef EMBEDDED_KVAR_STREAM_STREAM_PACKET_H
#define EMBEDDED_KVAR_STREAM_STREAM_PACKET_H

#include <stddef.h>
#include <stdint.h>

#include "stream_parameter_set.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Packet type codes; one unsigned byte on the wire. */
typedef enum {
    STREAM_STREAM_PACKET_TYPE_INVALID = 0,    /* never produced */
    STREAM_STREAM_PACKET_TYPE_IDENTIFIER = 1, /* announces a parameter set */
    STREAM_STREAM_PACKET_TYPE_DATA = 2,       /* one sample of every parameter of a set */
    STREAM_STREAM_PACKET_TYPE_EVENT = 11      /* application event */
} stream_packet_type_t;

/* Results of the codec; functions returning int use the same negative values. */
typedef enum {
    STREAM_PACKET_SUCCESS = 0,
    STREAM_PACKET_ERROR_INVALID = -1,  /* NULL argument, or a set without a parameter array */
    STREAM_PACKET_ERROR_BADSIZE = -2,  /* buffer too small, wrong length, zero-size parameter */
    STREAM_PACKET_ERROR_BADTYPE = -3,  /* unexpected type byte */
    STREAM_PACKET_ERROR_BADHASH = -4,  /* data packet of another set */
    STREAM_PACKET_ERROR_NODATA = -5,   /* a parameter without a data buffer */
    STREAM_PACKET_ERROR_OVERFLOW = -6, /* sizes disagree with payload_size, or length beyond int */
    STREAM_PACKET_ERROR_INTERNAL = -7, /* encoder given a set without a parameter array */
    STREAM_PACKET_ERROR_NOMEM = -8     /* reserved */
} stream_packet_status_t;

/* Packet lengths, usable as constant expressions for static buffers:
 * identifier packets 8 + 6 per parameter, data packets 10 + the set's
 * payload_size, event packets 10 + event_size. */
#define STREAM_PACKET_IDENTIFIER_SIZE(parameter_count) \
    ((size_t)8 + (size_t)6 * (size_t)(parameter_count))
#define STREAM_PACKET_DATA_SIZE(payload_size) ((size_t)10 + (size_t)(payload_size))
#define STREAM_PACKET_EVENT_SIZE(event_size) ((size_t)10 + (size_t)(event_size))

/* Little-endian byte order, byte by byte: the same bytes on every CPU and no
 * unaligned access. The codec writes every multi-byte field this way; a device
 * stores its values into its parameters' buffers this way too, since the
 * library copies those as they are. */
static inline void stream_packet_store_le16(uint8_t *bytes, uint16_t value)
{
    bytes[0] = (uint8_t)value;
    bytes[1] = (uint8_t)(value >> 8);
}

static inline void stream_packet_store_le32(uint8_t *bytes, uint32_t value)
{
    stream_packet_store_le16(bytes, (uint16_t)value);
    stream_packet_store_le16(bytes + 2, (uint16_t)(value >> 16));
}

static inline uint16_t stream_packet_load_le16(const uint8_t *bytes)
{
    return (uint16_t)(bytes[0] | (unsigned)bytes[1] << 8);
}

static inline uint32_t stream_packet_load_le32(const uint8_t *bytes)
{
    return stream_packet_load_le16(bytes) | (uint32_t)stream_packet_load_le16(bytes + 2) << 16;
}

#pragma pack(push, 1)

/* Common header of every packet (4 bytes). */
typedef struct {
    uint8_t type;        /* stream_packet_type_t */
    uint16_t identifier; /* parameter-set hash, or the event id */
    uint8_t reserved;    /* never read; encoders leave the byte the buffer held, so clear
                          * the buffer first where stale bytes must not go out */
} stream_packet_header_t;

/* Identifier packet header (8 bytes), followed by one item per parameter. */
typedef struct {
    stream_packet_header_t header;
    uint32_t definition_identifier; /* the set's 16-bit field, zero-extended */
} streaming_identifier_packet_header_t;

/* Identifier item (6 bytes). */
typedef struct {
    uint32_t index;
    uint16_t size;
} streaming_identifier_item_t;

/* Data packet header (10 bytes), followed by the values in set order. */
typedef struct {
    stream_packet_header_t header;
    uint32_t timestamp;
    uint16_t sequence_number;
} streaming_data_packet_header_t;

/* Event packet header (10 bytes), followed by the opaque event payload. */
typedef struct {
    stream_packet_header_t header;
    uint32_t timestamp;
    uint16_t sequence_number;
} streaming_event_packet_header_t;

#pragma pack(pop)

/* A decoded event; not a wire format. */
typedef struct {
    uint16_t event_id;
    uint16_t event_sequence;
    uint32_t timestamp;
    const uint8_t *event_data; /* after parsing: points into the packet buffer */
    uint16_t event_size;
} stream_event_t;

/* Writes the set's identifier packet when header_transmission_interval has
 * elapsed since the last one; returns its length, 0 when not due, or a
 * negative stream_packet_status_t. */
STREAM_EXPORT int stream_packet_create_identifier(stream_parameter_set_t *parameter_set,
                                                  uint8_t *buffer, size_t buffer_size,
                                                  uint32_t timestamp,
                                                  uint32_t header_transmission_interval);

/* Builds a new set (owned by the caller) from an identifier packet; NULL on
 * any failure. */
STREAM_EXPORT stream_parameter_set_t *stream_packet_parse_identifier(const uint8_t *buffer,
                                                                     size_t buffer_size);

/* Writes a data packet from the parameters' data buffers when
 * data_transmission_interval has elapsed since the last one; returns its
 * length, 0 when not due, or a negative stream_packet_status_t. */
STREAM_EXPORT int stream_packet_create_data(stream_parameter_set_t *parameter_set, uint8_t *buffer,
                                            size_t buffer_size, uint32_t timestamp,
                                            uint32_t data_transmission_interval);

/* Copies the values of a data packet of the set into the parameters' data buffers. */
STREAM_EXPORT stream_packet_status_t stream_packet_parse_data(
    const uint8_t *buffer, size_t buffer_size, stream_parameter_set_t *parameter_set);

/* Writes an event packet; returns its length or a negative stream_packet_status_t. */
STREAM_EXPORT int stream_packet_create_event(uint8_t *buffer, size_t buffer_size,
                                             stream_event_t event);

/* Fills event from an event packet; event_data then points into buffer. */
STREAM_EXPORT stream_packet_status_t stream_packet_parse_event(const uint8_t *buffer,
                                                               size_t buffer_size,
                                                               stream_event_t *event);

#ifdef __cplusplus
}
#endif

#endif
