/*
 * Host board file of the example device: a simulated motor and clock, ticking
 * every TICK_MS for RUN_MS. Packets go to standard output as COBS frames, as
 * cortex_m.c sends them over its UART; standard error gets one line per tick
 * with what the device sampled: time, speed, temperature, pulse count.
 *
 *   cc -std=c11 -Isrc/embedded_kvar_stream examples/firmware/device.c \
 *      examples/firmware/telemetry.c examples/firmware/host.c examples/firmware/cobs.c \
 *      src/embedded_kvar_stream/stream_packet.c \
 *      src/embedded_kvar_stream/stream_parameter_set.c -o device
 *   ./device > packets.cobs
 */
#include <stdio.h>
#include <stdlib.h>

#include "cobs.h"
#include "device.h"

#define TICK_MS 10u
#define RUN_MS 3000u

static struct {
    uint16_t speed_rpm;
    int16_t temperature_centi_c;
    uint32_t pulses;
} motor;

/* Standing for the first 200 ms, then turning at a varying speed, and warming
 * from -3 degrees by 10 degrees per second, past the overheating limit. */
static void simulate(uint32_t now_ms)
{
    motor.speed_rpm = now_ms < 200 ? 0 : (uint16_t)(1500 + now_ms * 7 % 900);
    motor.temperature_centi_c = (int16_t)(-300 + (int32_t)now_ms);
    motor.pulses += motor.speed_rpm / 60u;
}

uint16_t board_speed_rpm(void)
{
    return motor.speed_rpm;
}

int16_t board_temperature_centi_c(void)
{
    return motor.temperature_centi_c;
}

uint32_t board_pulse_count(void)
{
    return motor.pulses;
}

static void put_byte(uint8_t byte)
{
    putchar(byte);
}

void board_transmit(const uint8_t *packet, size_t length)
{
    cobs_transmit(packet, length, put_byte);
}

/* A failed consistency check: stop as the standard assert would. */
void firmware_assert_failed(void)
{
    abort();
}

int main(void)
{
    uint32_t now_ms;

    device_init();
    for (now_ms = 0; now_ms < RUN_MS; now_ms += TICK_MS) {
        simulate(now_ms);
        device_tick(now_ms);
        fprintf(stderr, "%lu %u %d %lu\n", (unsigned long)now_ms, motor.speed_rpm,
                motor.temperature_centi_c, (unsigned long)motor.pulses);
    }
    return fflush(stdout) == 0 && !ferror(stdout) ? EXIT_SUCCESS : EXIT_FAILURE;
}
