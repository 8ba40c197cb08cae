/*
 * Stand-in for a vendor's start-up code in the firmware size check: the reset
 * handler runs main and never returns, as on a device. Without the C library's
 * start-up files there is no exit handling either, which would otherwise keep
 * malloc in every image whose objects mention it, called or not.
 */
int main(void);
void Reset_Handler(void);

void Reset_Handler(void)
{
    (void)main();
    for (;;) {
    }
}
