#include "system/process.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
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

namespace {

// Waits until `descriptor` can take bytes again, or reports why not. Returns whether it
// is worth writing again.
bool wait_until_writable(int descriptor)
{
    pollfd wanted { descriptor, POLLOUT, 0 };
    int result;
    do {
        result = poll(&wanted, 1, -1);
    } while (result < 0 && errno == EINTR);
    return result > 0;
}

// Writes all `size` bytes of `data` to standard output's descriptor. A descriptor that
// does not block (its flags are shared with every process that holds it, so they are
// not ours to change) refuses bytes while its pipe is full: that is a wait, not a
// failure. The stream takes any count short of `size` as a failure.
ssize_t write_console(void*, const char* data, std::size_t size)
{
    std::size_t written = 0;
    while (written < size) {
        const ssize_t result = write(STDOUT_FILENO, data + written, size - written);
        if (result > 0) {
            written += static_cast<std::size_t>(result);
            continue;
        }
        const bool full = result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (!(result < 0 && errno == EINTR) && !(full && wait_until_writable(STDOUT_FILENO)))
            break;
    }
    return static_cast<ssize_t>(written);
}

} // namespace

void wait_for_a_full_console()
{
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    cookie_io_functions_t functions {};
    functions.write = write_console;
    FILE* console = fopencookie(nullptr, "w", functions);
    if (console == nullptr)
        return;
    // A new stream is fully buffered; a terminal keeps showing each line as it comes.
    if (terminal)
        std::setvbuf(console, nullptr, _IOLBF, BUFSIZ);
    // In the GNU C library standard output is a variable that a program may set. The
    // stream it held before stays open and empty, and nothing writes to it again.
    stdout = console;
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
