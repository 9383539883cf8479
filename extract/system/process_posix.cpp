#include "system/process.h"

#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <future>
#include <system_error>

#if defined(__linux__)
#include <sched.h>
#endif

namespace {

constexpr int interrupt_signals[] = { SIGINT, SIGTERM, SIGHUP };

// After an interrupt, the run has this long to reach its next look for one and end
// itself; then the watcher gives the console this long to take what is still buffered,
// and ends the process. Together they keep an interrupt's effect within a second.
constexpr auto time_to_stop = std::chrono::milliseconds(800);
constexpr auto time_to_flush = std::chrono::milliseconds(200);

bool ignored(int signal_number)
{
    struct sigaction disposition;
    return sigaction(signal_number, nullptr, &disposition) == 0 && disposition.sa_handler == SIG_IGN;
}

// The interrupts that are the run's to hold: a caller that blocks one (to take it
// itself later) or ignores one (as nohup does SIGHUP) has not asked the run to stop on it.
sigset_t interrupts_for_the_run(const sigset_t& previous_mask)
{
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal_number : interrupt_signals) {
        if (sigismember(&previous_mask, signal_number) == 0 && !ignored(signal_number))
            sigaddset(&signals, signal_number);
    }
    return signals;
}

// The first interrupt in `signals`, or 0 when there is none.
int first_signal(const sigset_t& signals)
{
    for (const int signal_number : interrupt_signals) {
        if (sigismember(&signals, signal_number) == 1)
            return signal_number;
    }
    return 0;
}

// Takes one of `signals`, waiting at most until `deadline` once `deadline` is given.
// Returns its number, 0 when the deadline has passed, or -1 when the wait was cut short.
int take_signal(const sigset_t& signals, const std::chrono::steady_clock::time_point* deadline, siginfo_t& info)
{
    if (deadline == nullptr)
        return sigwaitinfo(&signals, &info);
    const auto left
        = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
        return 0;
    const timespec left_time { static_cast<std::time_t>(left.count() / 1000000000),
        static_cast<long>(left.count() % 1000000000) };
    const int signal_number = sigtimedwait(&signals, &info, &left_time);
    return signal_number < 0 && errno == EAGAIN ? 0 : signal_number;
}

// Flushes standard output on a thread of its own, and waits for that at most `limit`:
// the flush can wait for ever, for a reader that reads no more, or for the stream's
// lock, which a thread of the run holds while it waits for that reader.
void flush_console_within(std::chrono::milliseconds limit)
{
    try {
        std::packaged_task<void()> flush([] { std::fflush(stdout); });
        std::future<void> flushed = flush.get_future();
        std::thread(std::move(flush)).detach();
        flushed.wait_for(limit);
    } catch (const std::system_error&) {
    }
}

// Ends the process by `signal_number`, its default action, from this thread: the only
// one that stops blocking it.
void end_process_by(int signal_number)
{
    flush_console_within(time_to_flush);
    sigset_t this_signal;
    sigemptyset(&this_signal);
    sigaddset(&this_signal, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &this_signal, nullptr);
    raise(signal_number);
}

// The watcher's life: it takes the held interrupts, records the first, and ends the
// process if the run has not been released `time_to_stop` after it. The release stops
// it with one of the held signals sent to this thread from this process, which no
// interrupt from outside can be.
void watch_interrupts(HeldInterrupts& held)
{
    std::chrono::steady_clock::time_point stop_by;
    for (;;) {
        siginfo_t info;
        const bool arrived = held.arrived.load() != 0;
        const int signal_number = take_signal(held.held_signals, arrived ? &stop_by : nullptr, info);
        if (signal_number == 0) {
            end_process_by(held.arrived.load());
            return;
        }
        if (signal_number < 0)
            continue;
        if (held.releasing.load() && info.si_pid == getpid())
            return;
        if (!arrived) {
            stop_by = std::chrono::steady_clock::now() + time_to_stop;
            held.arrived = signal_number;
        }
    }
}

void stop_watcher(HeldInterrupts& held)
{
    if (!held.watcher.joinable())
        return;
    held.releasing = true;
    pthread_kill(held.watcher.native_handle(), first_signal(held.held_signals));
    held.watcher.join();
}

} // namespace

void hold_interrupts(HeldInterrupts& held)
{
    pthread_sigmask(SIG_BLOCK, nullptr, &held.previous_mask);
    held.held_signals = interrupts_for_the_run(held.previous_mask);
    if (first_signal(held.held_signals) == 0)
        return;
    // The threads started from here on inherit the mask, the watcher among them, so
    // that the watcher alone takes these signals.
    pthread_sigmask(SIG_BLOCK, &held.held_signals, nullptr);
    try {
        held.watcher = std::thread(watch_interrupts, std::ref(held));
    } catch (const std::system_error&) {
        // Without a watcher a held interrupt would wait for the release; it ends the
        // run at once instead, as it does before the run and after it.
        pthread_sigmask(SIG_SETMASK, &held.previous_mask, nullptr);
        sigemptyset(&held.held_signals);
    }
}

bool interrupt_arrived(const HeldInterrupts& held) { return held.arrived.load(std::memory_order_relaxed) != 0; }

const char* interrupt_name(const HeldInterrupts& held)
{
    switch (held.arrived.load()) {
    case 0:
        return nullptr;
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "SIG?";
    }
}

int interrupted_status(const HeldInterrupts& held) { return 128 + held.arrived.load(); }

void release_interrupts(HeldInterrupts& held)
{
    std::fflush(stdout);
    stop_watcher(held);
    // An interrupt that came after the watcher stopped is still pending, and ends the
    // process as the mask lets it through; one that the watcher took is raised again.
    pthread_sigmask(SIG_SETMASK, &held.previous_mask, nullptr);
    const int arrived = held.arrived.load();
    if (arrived != 0)
        raise(arrived);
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

void describe_environment(RunEnvironment& environment)
{
    struct utsname system;
    if (uname(&system) == 0) {
        environment.os_sysname = system.sysname;
        environment.os_release = system.release;
        environment.os_version = system.version;
        environment.host = system.nodename;
        environment.arch = system.machine;
    }
    const uid_t uid = getuid();
    environment.uid = std::to_string(uid);
    // The user database may be out of reach (a static program, a container without
    // /etc/passwd): the name is then left out.
    struct passwd entry;
    struct passwd* found = nullptr;
    char entry_text[4096];
    if (getpwuid_r(uid, &entry, entry_text, sizeof entry_text, &found) == 0 && found != nullptr)
        environment.username = entry.pw_name;
    char folder[PATH_MAX];
    if (getcwd(folder, sizeof folder) != nullptr)
        environment.working_folder = folder;
}

void describe_usage(ResourceUsage& usage)
{
    struct rusage used;
    if (getrusage(RUSAGE_SELF, &used) != 0)
        return;
    usage.user_seconds = static_cast<double>(used.ru_utime.tv_sec) + static_cast<double>(used.ru_utime.tv_usec) / 1e6;
    usage.system_seconds = static_cast<double>(used.ru_stime.tv_sec) + static_cast<double>(used.ru_stime.tv_usec) / 1e6;
    usage.max_resident_kib = used.ru_maxrss;
    usage.minor_faults = used.ru_minflt;
    usage.major_faults = used.ru_majflt;
    usage.swaps = used.ru_nswap;
    usage.blocks_in = used.ru_inblock;
    usage.blocks_out = used.ru_oublock;
}
