#include "system/process.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

// Windows has no signal mask and neither SIGPIPE, SIGHUP nor SIGXFSZ. Ctrl-C and
// Ctrl-Break reach a console program as calls of its console control handlers, each on
// a thread that the system starts for it; the run's handler records the event and
// tells the system that it is taken care of, and the run stops between images.

namespace {

// The handler is called with the event alone, so what it records is the one static
// state of the run.
std::atomic<bool> interrupt_requested { false };

// What a shell shows for a run ended by Ctrl-C on a POSIX system: 128 plus SIGINT's 2.
constexpr int interrupted_status = 130;

BOOL WINAPI record_interrupt(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    interrupt_requested = true;
    return TRUE;
}

} // namespace

void hold_interrupts(HeldInterrupts&) { SetConsoleCtrlHandler(record_interrupt, TRUE); }

bool interrupt_arrived(const HeldInterrupts&) { return interrupt_requested.load(std::memory_order_relaxed); }

void release_interrupts(HeldInterrupts&)
{
    std::fflush(stdout);
    SetConsoleCtrlHandler(record_interrupt, FALSE);
    if (interrupt_requested.load())
        std::exit(interrupted_status);
}

void wait_for_a_full_console() { }

void survive_failed_writes() { }

unsigned usable_cpu_count()
{
    const unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? count : 1;
}
