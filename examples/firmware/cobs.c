#include "cobs.h"

/* The packet is cut into blocks that end before a zero byte or after 254
 * bytes. Each block goes out as its length plus one, then its bytes; the
 * zero after a block is implied by that code (except after a full block, code
 * 255, which implies none), so no zero byte is left in the frame. */
void cobs_transmit(const uint8_t *packet, size_t length, void (*put)(uint8_t byte))
{
    size_t start = 0;

    for (;;) {
        size_t end = start;
        size_t count;

        while (end < length && packet[end] != 0 && end - start < 254u) {
            ++end;
        }
        count = end - start;
        put((uint8_t)(count + 1u));
        while (start < end) {
            put(packet[start++]);
        }
        if (end == length) {
            break;
        }
        /* After a full block the zero (if one comes) still has to be sent. */
        start = count == 254u ? end : end + 1u;
    }
    put(0);
}
