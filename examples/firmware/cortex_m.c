/*
 * Cortex-M board file of the example device: SysTick counts milliseconds,
 * the ADC's DMA channel keeps the latest conversions in adc_results, a timer
 * in encoder mode counts the motor's pulses, and packets leave through a UART
 * as COBS frames (as in host.c), which `kvar-stream serial` reads.
 *
 * The SysTick registers are the same on every Cortex-M. The timer and UART
 * lines name TIM2 and USART2 of an STM32F4; for another part, change them or
 * call the vendor's drivers. Vector table, clocks and pins come from the
 * vendor's start-up code, which also starts the ADC's DMA.
 */
#include "cobs.h"
#include "device.h"

#define CPU_HZ 16000000u
#define TICK_MS 10u

#define SYST_CSR (*(volatile uint32_t *)0xE000E010u)
#define SYST_RVR (*(volatile uint32_t *)0xE000E014u)
#define SYST_CVR (*(volatile uint32_t *)0xE000E018u)
#define SYST_CSR_ENABLE_WITH_INTERRUPT 7u /* processor clock, interrupt, counter on */

#define SCB_AIRCR (*(volatile uint32_t *)0xE000ED0Cu)
#define SCB_AIRCR_SYSTEM_RESET 0x05FA0004u /* write key and SYSRESETREQ */

#define ENCODER_COUNT (*(volatile uint32_t *)0x40000024u) /* TIM2_CNT */
#define UART_STATUS (*(volatile uint32_t *)0x40004400u)   /* USART2_SR */
#define UART_DATA (*(volatile uint32_t *)0x40004404u)     /* USART2_DR */
#define UART_TX_EMPTY (1u << 7)                           /* TXE */

/* [0]: the motor driver's speed output, 0 to 6000 rpm over the 12-bit range;
 * [1]: the chip's temperature sensor. */
volatile uint16_t adc_results[2];

static volatile uint32_t milliseconds;

void SysTick_Handler(void);

void SysTick_Handler(void)
{
    milliseconds++;
}

/* A failed consistency check means corrupted memory: start afresh. */
void firmware_assert_failed(void)
{
    SCB_AIRCR = SCB_AIRCR_SYSTEM_RESET;
    for (;;) {
    }
}

uint16_t board_speed_rpm(void)
{
    return (uint16_t)(adc_results[0] * 6000u / 4095u);
}

/* 0.76 V at 25 degrees, 2.5 mV per degree, with a 3.3 V reference. */
int16_t board_temperature_centi_c(void)
{
    const int32_t millivolts = (int32_t)(adc_results[1] * 3300u / 4095u);
    return (int16_t)((millivolts - 760) * 40 + 2500);
}

uint32_t board_pulse_count(void)
{
    return ENCODER_COUNT;
}

static void uart_put(uint8_t byte)
{
    while ((UART_STATUS & UART_TX_EMPTY) == 0) {
    }
    UART_DATA = byte;
}

void board_transmit(const uint8_t *packet, size_t length)
{
    cobs_transmit(packet, length, uart_put);
}

int main(void)
{
    uint32_t last_tick = 0;

    SYST_RVR = CPU_HZ / 1000u - 1u;
    SYST_CVR = 0;
    SYST_CSR = SYST_CSR_ENABLE_WITH_INTERRUPT;
    device_init();
    for (;;) {
        const uint32_t now_ms = milliseconds;
        if ((uint32_t)(now_ms - last_tick) >= TICK_MS) {
            last_tick = now_ms;
            device_tick(now_ms);
        }
        __asm__ volatile("wfi");
    }
}
