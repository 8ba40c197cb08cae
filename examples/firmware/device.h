/*
 * A small device that reports its telemetry with the device library: it
 * samples a motor's speed, temperature and pulse count and sends them as a
 * data packet at the map's period (50 ms), the identifier packet that
 * describes them at once and then every second, and an event when the motor
 * overheats.
 *
 * The parameter ids, the set, its period and the event come from the map
 * motor.toml, through the generated telemetry.h and telemetry.c. The device logic
 * (device.c) is the same on every target; a board file supplies main, the
 * clock tick, the sensors and the transport (host.c writes the packets to
 * standard output, cortex_m.c to a UART).
 */
#ifndef FIRMWARE_EXAMPLE_DEVICE_H
#define FIRMWARE_EXAMPLE_DEVICE_H

#include <stddef.h>
#include <stdint.h>

/* Values of the state parameter. */
enum { DEVICE_STATE_IDLE = 0, DEVICE_STATE_RUNNING = 1, DEVICE_STATE_OVERHEATED = 2 };

#define DEVICE_OVERHEAT_CENTI_C 2500

/* Sets up the telemetry; call once before the first tick. */
void device_init(void);

/* Sends whatever packets are due at now_ms (the map's tick is 1 ms),
 * sampling the sensors for them, and watches the temperature. */
void device_tick(uint32_t now_ms);

/* Provided by the board file. */
uint16_t board_speed_rpm(void);
int16_t board_temperature_centi_c(void);
uint32_t board_pulse_count(void);
void board_transmit(const uint8_t *packet, size_t length);
/* Where the device library's consistency checks go when it is compiled with
 * -DSTREAM_ASSERT_HANDLER=firmware_assert_failed; must not return. */
void firmware_assert_failed(void);

#endif
