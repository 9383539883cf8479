#pragma once

// What the tool asks of the operating system about its own process: holding back the
// interrupts while images are written, the console's writes, the signals that a failed
// write would raise, and how many processors it may use. Each system has one source
// for it (process_posix.cpp, process_windows.cpp).

// --- Interrupts -----------------------------------------------------------------------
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

// --- Console and failed writes --------------------------------------------------------

/// Make standard output wait while its reader cannot take more yet (a full pipe that
/// does not block) instead of failing. Call before anything is printed.
void wait_for_a_full_console();

/// Keep running where a failed write would end the process: when the reader of
/// standard output goes away (SIGPIPE) and when a file would outgrow the size limit of
/// the process (SIGXFSZ). The write then fails with an error instead, which the run
/// reports like any other.
void survive_failed_writes();

// --- Processors -----------------------------------------------------------------------

/// How many processors this process may run on (at least 1): on Linux those of its CPU
/// affinity, so that `taskset -c 0` makes it work on one.
unsigned usable_cpu_count();
