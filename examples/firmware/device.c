#include "device.h"

#include "telemetry.h"

/* One buffer for every packet. A static buffer starts zeroed, so the packets'
 * reserved byte goes out as 0. */
static uint8_t packet[TELEMETRY_PACKET_SIZE_MAX];

static int announced;
static int overheated;

/* Hands a finished packet to the board. The generated functions return 0
 * while an interval runs; errors cannot occur here, since the buffer fits
 * every packet and device_init has set the set up. */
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

/* The sample is taken here, in the main loop, and stored into the set's
 * values by the data packet function: an interrupt never writes them, so a
 * packet cannot carry a torn value. */
void device_tick(uint32_t now_ms)
{
    telemetry_motor_sample_t sample;
    int hot;

    sample.speed = board_speed_rpm();
    sample.temperature = board_temperature_centi_c();
    sample.pulses = board_pulse_count();
    hot = sample.temperature > DEVICE_OVERHEAT_CENTI_C;
    sample.state = hot                ? DEVICE_STATE_OVERHEATED
                   : sample.speed > 0 ? DEVICE_STATE_RUNNING
                                      : DEVICE_STATE_IDLE;

    /* The first identifier packet goes out at once, so that the receiver can
     * decode the data packets from the start; then one per interval. */
    transmit(telemetry_motor_identifier_packet(packet, sizeof packet, now_ms,
                                               announced ? DEVICE_IDENTIFIER_INTERVAL_MS : 0));
    announced = 1;
    transmit(telemetry_motor_data_packet(&sample, packet, sizeof packet, now_ms,
                                         DEVICE_DATA_INTERVAL_MS));

    if (hot && !overheated) {
        transmit(telemetry_overheated_event(sample.temperature, packet, sizeof packet, now_ms));
    }
    overheated = hot;
}
