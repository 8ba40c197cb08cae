/*
 * The sending side of the device library alone, as the firmware size check
 * links it: a set on the heap, its identifier and data packets, an event.
 * firmware_assert_failed is the minimal handler that the check routes the
 * library's consistency checks to (-DSTREAM_ASSERT_HANDLER=firmware_assert_failed).
 */
#include "stream_packet.h"

void firmware_assert_failed(void);

void firmware_assert_failed(void)
{
    for (;;) {
    }
}

static uint8_t value[4];
static uint8_t packet[STREAM_PACKET_IDENTIFIER_SIZE(1)];
volatile int sent;

int main(void)
{
    stream_parameter_set_t *set = stream_parameter_set_create(1);
    const stream_fixed_size_parameter_t parameter = {1, sizeof value, value};
    const stream_event_t event = {1, 0, 0, value, sizeof value};

    stream_parameter_set_add(set, parameter);
    sent += stream_packet_create_identifier(set, packet, sizeof packet, 0, 0);
    sent += stream_packet_create_data(set, packet, sizeof packet, 0, 0);
    sent += stream_packet_create_event(packet, sizeof packet, event);
    return 0;
}
