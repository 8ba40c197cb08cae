/*
 * COBS framing of packets on a byte link (a UART): each packet is sent
 * COBS-encoded, so that it holds no zero byte, and followed by one zero byte.
 * A receiver that starts listening mid-stream, or loses bytes, finds the next
 * packet after the next zero; `kvar-stream serial` reads such a stream.
 */
#ifndef FIRMWARE_EXAMPLE_COBS_H
#define FIRMWARE_EXAMPLE_COBS_H

#include <stddef.h>
#include <stdint.h>

/* Bytes on the link for a packet of `length` bytes: one code byte per 254
 * bytes or fewer, and the closing zero. */
#define COBS_FRAME_SIZE(length) ((length) + (length) / 254u + 2u)

/* Sends one packet as a COBS frame through put, byte by byte, without a
 * buffer of its own; the last byte is the zero that ends the frame. */
void cobs_transmit(const uint8_t *packet, size_t length, void (*put)(uint8_t byte));

#endif
