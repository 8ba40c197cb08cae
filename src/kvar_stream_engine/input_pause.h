// A source's input has nothing more for now.
#pragma once

// Thrown from inside a source's loops when a blocking read was interrupted by
// a signal, or when a pipe has nothing waiting after the call has made some
// progress. The source returns to its caller early, so that Python runs its
// signal handlers (Ctrl-C) and gets the packets of a slow stream as they come;
// nothing half-read has been consumed, so the next call carries on.
struct InputPause {};
