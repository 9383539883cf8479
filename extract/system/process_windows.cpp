#include "system/process.h"

#include <cstdio>

// Windows has no signal mask to hold interrupts back with, and neither SIGPIPE nor
// SIGHUP: Ctrl-C there ends the run at once, as it ends any console program.

void hold_interrupts(HeldInterrupts&) { }

bool interrupt_arrived(const HeldInterrupts&) { return false; }

void release_interrupts(const HeldInterrupts&) { std::fflush(stdout); }

void ignore_lost_console() { }
