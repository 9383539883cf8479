#include "system/process.h"

#include <cstdio>
#include <thread>

// Windows has no signal mask to hold interrupts back with, and neither SIGPIPE, SIGHUP
// nor SIGXFSZ: Ctrl-C there ends the run at once, as it ends any console program.

void hold_interrupts(HeldInterrupts&) { }

bool interrupt_arrived(const HeldInterrupts&) { return false; }

void release_interrupts(HeldInterrupts&) { std::fflush(stdout); }

void wait_for_a_full_console() { }

void survive_failed_writes() { }

unsigned usable_cpu_count()
{
    const unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? count : 1;
}
