#pragma once

// What the tool asks of the operating system about its own process: holding back the
// interrupts while images are written, the console's writes, the signals that a failed
// write would raise, and how many processors it may use. Each system has one source
// for it (process_posix.cpp, process_windows.cpp).

// --- Interrupts -----------------------------------------------------------------------
// An interrupt must never cut an image short, and must still end a run soon, however
// the run waits. On POSIX systems SIGINT, SIGTERM and SIGHUP are blocked in every
// thread of the run, and a watcher thread of the held state takes them: it records the
// first for the run, which looks for it between images, stops, flushes the console and
// ends the process by that signal, so that the shell sees the run ended by it. A run
// that does not get there within a second (it waits for a reader that reads no more,
// for a slow input) is ended by the watcher, by the same signal, after it has flushed
// the console as far as it can. On Windows a console control handler records Ctrl-C
// and Ctrl-Break, and the run, once stopped, exits with status 130.

#include <string>

#if defined(_WIN32)
struct HeldInterrupts { };
#else
#include <signal.h>

#include <atomic>
#include <thread>

struct HeldInterrupts {
    HeldInterrupts() = default;
    HeldInterrupts(const HeldInterrupts&) = delete;
    HeldInterrupts& operator=(const HeldInterrupts&) = delete;

    sigset_t previous_mask; ///< The caller's signal mask, restored at the release.
    sigset_t held_signals; ///< The interrupts this run holds: those the caller neither blocked nor ignored.
    std::atomic<int> arrived { 0 }; ///< The first held interrupt that came, or 0.
    std::atomic<bool> releasing { false }; ///< The release has asked the watcher to stop.
    std::thread watcher; ///< Takes the held interrupts; not running when none are held.
};
#endif

/// Hold back the interrupts from now on, in `held`, for this thread and every thread it
/// starts later. One that the caller blocks or ignores stays the caller's business.
void hold_interrupts(HeldInterrupts& held);

/// Whether an interrupt has arrived since `held` was taken: one atomic load, cheap
/// enough to ask before every image.
bool interrupt_arrived(const HeldInterrupts& held);

/// The interrupt that has arrived since `held` was taken, by its signal's name
/// ("SIGINT"), or nullptr.
const char* interrupt_name(const HeldInterrupts& held);

/// The exit status that a shell shows for a run ended by the interrupt that has arrived
/// in `held`: 128 plus its signal's number.
int interrupted_status(const HeldInterrupts& held);

/// Flush standard output and stop holding the interrupts of `held`: one that arrived
/// ends the process now (POSIX: by its own signal; Windows: with status 130).
void release_interrupts(HeldInterrupts& held);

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

// --- What the run ran on, for the report ----------------------------------------------

/// The system, the machine and the user that a run runs under, and the folder its names
/// are relative to; each "" where the system does not tell.
struct RunEnvironment {
    std::string os_sysname;
    std::string os_release;
    std::string os_version;
    std::string host;
    std::string arch;
    std::string uid;
    std::string username;
    std::string working_folder; ///< Absolute, as the system spells it.
};
void describe_environment(RunEnvironment& environment);

/// What the process has used of the machine so far: processor seconds, the largest
/// resident memory in KiB, page faults, swaps and blocks read and written.
struct ResourceUsage {
    double user_seconds = 0;
    double system_seconds = 0;
    long long max_resident_kib = 0;
    long long minor_faults = 0;
    long long major_faults = 0;
    long long swaps = 0;
    long long blocks_in = 0;
    long long blocks_out = 0;
};
void describe_usage(ResourceUsage& usage);
