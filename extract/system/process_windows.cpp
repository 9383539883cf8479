#include "system/process.h"

#include <windows.h>

#include <direct.h>
#include <psapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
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
constexpr int status_of_interrupt = 130;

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

const char* interrupt_name(const HeldInterrupts&) { return interrupt_requested.load() ? "SIGINT" : nullptr; }

int interrupted_status(const HeldInterrupts&) { return status_of_interrupt; }

void release_interrupts(HeldInterrupts&)
{
    std::fflush(stdout);
    SetConsoleCtrlHandler(record_interrupt, FALSE);
    if (interrupt_requested.load())
        std::exit(status_of_interrupt);
}

void wait_for_a_full_console() { }

void survive_failed_writes() { }

unsigned usable_cpu_count()
{
    const unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? count : 1;
}

namespace {

double seconds_of(const FILETIME& time)
{
    const ULONGLONG ticks = (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<double>(ticks) / 1e7;
}

} // namespace

void describe_environment(RunEnvironment& environment)
{
    environment.os_sysname = "Windows";
    char text[MAX_PATH + 1];
    DWORD size = sizeof text;
    if (GetComputerNameA(text, &size))
        environment.host = std::string(text, size);
    SYSTEM_INFO system;
    GetNativeSystemInfo(&system);
    switch (system.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
        environment.arch = "x86_64";
        break;
    case PROCESSOR_ARCHITECTURE_ARM64:
        environment.arch = "aarch64";
        break;
    case PROCESSOR_ARCHITECTURE_INTEL:
        environment.arch = "i686";
        break;
    default:
        break;
    }
    size = sizeof text;
    if (GetUserNameA(text, &size) && size > 0)
        environment.username = std::string(text, size - 1);
    if (_getcwd(text, sizeof text) != nullptr)
        environment.working_folder = text;
}

void describe_usage(ResourceUsage& usage)
{
    FILETIME created;
    FILETIME exited;
    FILETIME kernel;
    FILETIME user;
    if (GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) {
        usage.user_seconds = seconds_of(user);
        usage.system_seconds = seconds_of(kernel);
    }
    PROCESS_MEMORY_COUNTERS memory;
    if (GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory)) {
        usage.max_resident_kib = static_cast<long long>(memory.PeakWorkingSetSize / 1024);
        usage.minor_faults = memory.PageFaultCount;
    }
}
