#include "system/process.h"

#include <cstdio>
#include <initializer_list>

#if defined(__linux__)
#include <sched.h>
#else
#include <thread>
#endif

namespace {

sigset_t interrupt_signals()
{
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    return signals;
}

} // namespace

void hold_interrupts(HeldInterrupts& held)
{
    const sigset_t signals = interrupt_signals();
    pthread_sigmask(SIG_BLOCK, &signals, &held.previous_mask);
}

bool interrupt_arrived(const HeldInterrupts& held)
{
    sigset_t pending;
    if (sigpending(&pending) != 0)
        return false;
    for (const int signal_number : { SIGINT, SIGTERM, SIGHUP }) {
        if (sigismember(&pending, signal_number) == 1 && sigismember(&held.previous_mask, signal_number) == 0)
            return true;
    }
    return false;
}

void release_interrupts(const HeldInterrupts& held)
{
    std::fflush(stdout);
    pthread_sigmask(SIG_SETMASK, &held.previous_mask, nullptr);
}

void survive_failed_writes()
{
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

unsigned usable_cpu_count()
{
#if defined(__linux__)
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 1;
    const int count = CPU_COUNT(&allowed);
#else
    const auto count = std::thread::hardware_concurrency();
#endif
    return count > 0 ? static_cast<unsigned>(count) : 1;
}
