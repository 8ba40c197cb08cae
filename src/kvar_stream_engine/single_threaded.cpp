// The C++ runtime is linked into the engine, and its headers ask glibc
// (from 2.32 on) whether the process has a single thread, to skip atomic
// reference counts. The engine always runs beside Python's threads, so it
// answers no itself: the wheel then needs no glibc newer than 2.28.
extern "C" {
__attribute__((visibility("hidden"))) char __libc_single_threaded = 0;
}
