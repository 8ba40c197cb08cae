/*
 * Build settings shared by the library's two source files; not for callers.
 */
#ifndef EMBEDDED_KVAR_STREAM_STREAM_PRIVATE_H
#define EMBEDDED_KVAR_STREAM_STREAM_PRIVATE_H

#include <limits.h>

/* Packet lengths up to 65545 bytes are returned as int, and size sums past
 * 65535 are computed in int and size_t. */
_Static_assert(INT_MAX >= 2147483647, "the device library needs an int of at least 32 bits");

/* The consistency checks use the standard assert unless firmware names a
 * handler of its own with -DSTREAM_ASSERT_HANDLER=function: the standard one
 * prints through stdio, which costs kilobytes of flash (docs/firmware.md). */
#ifdef STREAM_ASSERT_HANDLER
void STREAM_ASSERT_HANDLER(void);
#define STREAM_ASSERT(expression) ((expression) ? (void)0 : STREAM_ASSERT_HANDLER())
#else
#include <assert.h>
#define STREAM_ASSERT(expression) assert(expression)
#endif

#endif
