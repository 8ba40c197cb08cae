// A blocking system call of a packet source was interrupted by a signal.
#pragma once

// Sources let it out of their inner loops and return to their caller early,
// so that Python runs its signal handlers (Ctrl-C) while a read is waiting.
struct Interrupted {};
