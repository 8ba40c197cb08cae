#include "device.h"

#include "telemetry.h"

/* One buffer for every packet. A static buffer starts zeroed, so the packets'
 * reserved byte goes out as 0. */
static uint8_t packet[TELEMETRY_PACKET_SIZE_MAX];

static int overheated;

/* Hands a finished packet to the board. The generated functions return 0
 * when nothing is due; errors cannot occur here, since the buffer fits every
 * packet and device_init has set the set up. */
static void transmit(int length)
{
    if (length > 0) {
        board_transmit(packet, (size_t)length);
    }
}

void device_init(void)
{
    (void)telemetry_init();
}

/* The sample is taken here, in the main loop, when the set's period says a
 * data packet is due, and stored into the packet by the data packet
 * function: an interrupt never writes it, so a packet cannot carry a torn
 * value. */
void device_tick(uint32_t now_ms)
{
    const int16_t temperature = board_temperature_centi_c();
    const int hot = temperature > DEVICE_OVERHEAT_CENTI_C;
    int length;

    /* The identifier packets first: at once after init, so that the receiver
     * decodes the data packets from the start, then every second. */
    while ((length = telemetry_poll(now_ms, packet, sizeof packet)) > 0) {
        transmit(length);
    }
    if (telemetry_motor_due(now_ms)) {
        telemetry_motor_sample_t sample;

        sample.speed = board_speed_rpm();
        sample.temperature = temperature;
        sample.pulses = board_pulse_count();
        sample.state = hot                ? DEVICE_STATE_OVERHEATED
                       : sample.speed > 0 ? DEVICE_STATE_RUNNING
                                          : DEVICE_STATE_IDLE;
        transmit(telemetry_motor_data_packet(&sample, packet, sizeof packet, now_ms,
                                             TELEMETRY_MOTOR_PERIOD));
    }
    if (hot && !overheated) {
        transmit(telemetry_overheated_event(temperature, packet, sizeof packet, now_ms));
    }
    overheated = hot;
}
