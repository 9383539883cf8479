#pragma once

// An interrupt (SIGINT, SIGTERM, SIGHUP) must never cut an image short. While images are
// written these signals are held back; the run looks for one between images, and when
// one has come it stops, flushes the console and lets the signal end the process, so
// that the shell sees the run ended by it. Nothing here is global: the held state is the
// process's signal mask, saved in the caller's `HeldInterrupts`.

#if defined(_WIN32)
struct HeldInterrupts { };
#else
#include <signal.h>

struct HeldInterrupts {
    sigset_t previous_mask;
};
#endif

/// Hold back the interrupt signals from now on, saving the mask to restore in `held`.
void hold_interrupts(HeldInterrupts& held);

/// Whether an interrupt signal has arrived since `held` was taken. One that was held
/// back already before then stays the caller's business.
bool interrupt_arrived(const HeldInterrupts& held);

/// Flush standard output and restore the mask saved in `held`: an interrupt that
/// arrived meanwhile ends the process now, by its own signal.
void release_interrupts(const HeldInterrupts& held);

/// Keep running when the reader of standard output goes away: the console's writes then
/// fail (and the run ends with a failure status) instead of the process being killed
/// before its images are written.
void ignore_lost_console();
