#include "device.h"

#include "stream_packet.h"

#define PARAMETER_COUNT 4

/* The values as they go on the wire: little-endian, whatever the CPU's byte
 * order. They are written only here, in the main loop; a value that an
 * interrupt wrote straight into one of them could go out torn, because
 * stream_packet_create_data copies them without taking a snapshot. */
static uint8_t speed_value[2];
static uint8_t temperature_value[2];
static uint8_t pulse_value[4];
static uint8_t state_value[1];

/* The set lives in static storage: nothing here touches the heap. */
static stream_fixed_size_parameter_t parameter_storage[PARAMETER_COUNT];
static stream_parameter_set_t telemetry;

/* One buffer for every packet; the identifier packet is the longest. */
static uint8_t packet[STREAM_PACKET_IDENTIFIER_SIZE(PARAMETER_COUNT)];
_Static_assert(STREAM_PACKET_DATA_SIZE(sizeof speed_value + sizeof temperature_value +
                                       sizeof pulse_value + sizeof state_value) <= sizeof packet,
               "a data packet fits the packet buffer");
_Static_assert(STREAM_PACKET_EVENT_SIZE(sizeof temperature_value) <= sizeof packet,
               "an event packet fits the packet buffer");

static int announced;
static int overheated;
static uint16_t event_sequence;

/* Hands a finished packet to the board. An encoder returns 0 while its
 * interval runs; errors cannot occur here, since the buffer fits every packet
 * and every parameter has a value buffer. */
static void transmit(int length)
{
    if (length > 0) {
        board_transmit(packet, (size_t)length);
    }
}

void device_init(void)
{
    const stream_fixed_size_parameter_t parameters[PARAMETER_COUNT] = {
        {DEVICE_SPEED_RPM, sizeof speed_value, speed_value},
        {DEVICE_TEMPERATURE_CENTI_C, sizeof temperature_value, temperature_value},
        {DEVICE_PULSE_COUNT, sizeof pulse_value, pulse_value},
        {DEVICE_STATE, sizeof state_value, state_value},
    };
    size_t i;

    stream_parameter_set_init(&telemetry, parameter_storage, PARAMETER_COUNT);
    for (i = 0; i < PARAMETER_COUNT; ++i) {
        stream_parameter_set_add(&telemetry, parameters[i]);
    }
}

void device_tick(uint32_t now_ms)
{
    const uint16_t speed = board_speed_rpm();
    const int16_t temperature = board_temperature_centi_c();
    const int hot = temperature > DEVICE_OVERHEAT_CENTI_C;

    stream_packet_store_le16(speed_value, speed);
    stream_packet_store_le16(temperature_value, (uint16_t)temperature);
    stream_packet_store_le32(pulse_value, board_pulse_count());
    state_value[0] = hot ? DEVICE_STATE_OVERHEATED
                         : speed > 0 ? DEVICE_STATE_RUNNING : DEVICE_STATE_IDLE;

    /* The first identifier packet goes out at once, so that the receiver can
     * decode the data packets from the start; then one per interval. */
    transmit(stream_packet_create_identifier(&telemetry, packet, sizeof packet, now_ms,
                                             announced ? DEVICE_IDENTIFIER_INTERVAL_MS : 0));
    announced = 1;
    transmit(stream_packet_create_data(&telemetry, packet, sizeof packet, now_ms,
                                       DEVICE_DATA_INTERVAL_MS));

    if (hot && !overheated) {
        const stream_event_t event = {DEVICE_EVENT_OVERHEATED, event_sequence++, now_ms,
                                      temperature_value, sizeof temperature_value};
        transmit(stream_packet_create_event(packet, sizeof packet, event));
    }
    overheated = hot;
}
