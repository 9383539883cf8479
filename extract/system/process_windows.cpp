#include "system/process.h"

#include <cstdio>
#include <thread>

#include "console.h"

// Windows has no signal mask to hold interrupts back with, and neither SIGPIPE nor
// SIGHUP: Ctrl-C there ends the run at once, as it ends any console program.

void hold_interrupts(HeldInterrupts&) { }

bool interrupt_arrived(const HeldInterrupts&) { return false; }

void release_interrupts(const HeldInterrupts&) { std::fflush(stdout); }

void ignore_lost_console() { }

unsigned usable_cpu_count()
{
    const unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? count : 1;
}
