// Running the program on POSIX systems: a child in a fresh folder, its output, status and limits.

#include "run_karvel.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/loop.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <system_error>

namespace {

// Far above what any run of the suite takes, even under the sanitizers.
constexpr unsigned run_time_limit_seconds = 60;

void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

void remove_tree(const std::string& path)
{
    DIR* folder = opendir(path.c_str());
    if (folder == nullptr) {
        unlink(path.c_str());
        return;
    }
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string child = path + "/" + name;
        struct stat status;
        if (lstat(child.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            remove_tree(child);
        else
            unlink(child.c_str());
    }
    closedir(folder);
    rmdir(path.c_str());
}

// Keeps the first `cpu_limit` processors of this process's affinity, as taskset does.
bool limit_cpus(int cpu_limit)
{
    const char* from_environment = std::getenv("KARVEL_TEST_CPUS");
    if (cpu_limit == 0 && from_environment != nullptr)
        cpu_limit = std::atoi(from_environment);
    if (cpu_limit <= 0)
        return true;
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return false;
    cpu_set_t kept;
    CPU_ZERO(&kept);
    for (std::size_t cpu = 0, count = 0; cpu < CPU_SETSIZE && count < static_cast<std::size_t>(cpu_limit); ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &kept);
            ++count;
        }
    }
    return sched_setaffinity(0, sizeof kept, &kept) == 0;
}

// The program gets the interrupts as an interactive shell gives them, whatever the
// test was started with (a script's background job ignores SIGINT), except for the
// one signal that `options` ignores and the one it blocks: both survive the exec.
bool set_signals(const RunOptions& options)
{
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (const int interrupt : { SIGINT, SIGTERM, SIGHUP }) {
        sigaddset(&interrupts, interrupt);
        if (signal(interrupt, SIG_DFL) == SIG_ERR)
            return false;
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    if (options.blocked_signal != 0)
        sigaddset(&blocked, options.blocked_signal);
    return (options.ignored_signal == 0 || signal(options.ignored_signal, SIG_IGN) != SIG_ERR)
        && sigprocmask(SIG_UNBLOCK, &interrupts, nullptr) == 0 && sigprocmask(SIG_BLOCK, &blocked, nullptr) == 0;
}

// Moves this process into the control group `folder`, unless it is "".
bool join_control_group(const std::string& folder)
{
    if (folder.empty())
        return true;
    const std::string process = std::to_string(getpid());
    const int procs = open((folder + "/cgroup.procs").c_str(), O_WRONLY);
    const bool joined
        = procs >= 0 && write(procs, process.data(), process.size()) == static_cast<ssize_t>(process.size());
    close(procs);
    return joined;
}

// Gives this process a mount namespace of its own without /sys, when `options` asks for
// it. The mounts are made private first: detaching /sys from shared mounts would detach
// it from the test's namespace too. Prints why on standard error when it cannot.
bool detach_sys(const RunOptions& options)
{
    if (!options.without_sys)
        return true;
#if defined(__linux__)
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0
        && umount2("/sys", MNT_DETACH) == 0)
        return true;
    dprintf(2, "the test cannot detach /sys for the run: %s\n", std::strerror(errno));
#else
    dprintf(2, "the test can detach /sys only on Linux\n");
#endif
    return false;
}

[[noreturn]] void run_child(const std::vector<std::string>& words, const std::string& work,
    const std::string& output_path, const std::string& error_path, const RunOptions& options)
{
    std::vector<char*> argv;
    for (const std::string& word : options.wrapper)
        argv.push_back(const_cast<char*>(word.c_str()));
#ifdef KARVEL_EMULATOR
    argv.push_back(const_cast<char*>(KARVEL_EMULATOR));
#endif
    argv.push_back(const_cast<char*>(KARVEL_PROGRAM));
    for (const std::string& word : words)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    const int output = options.standard_output_descriptor >= 0
        ? options.standard_output_descriptor
        : open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int error = open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int input = open("/dev/null", O_RDONLY);
    if (output < 0 || error < 0 || input < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(error, 2) < 0
        || chdir(work.c_str()) != 0 || !detach_sys(options))
        _exit(127);
    // The program gets its three standard files and nothing more of the test's.
    for (const int opened : { output, error, input })
        if (opened > 2)
            close(opened);
    if (!limit_cpus(options.cpu_limit))
        _exit(127);
    const rlimit limit { options.address_space_limit, options.address_space_limit };
    if (options.address_space_limit != 0 && setrlimit(RLIMIT_AS, &limit) != 0)
        _exit(127);
    const rlimit file_size_limit { options.file_size_limit, options.file_size_limit };
    if (options.file_size_limit != 0 && setrlimit(RLIMIT_FSIZE, &file_size_limit) != 0)
        _exit(127);
    if (!set_signals(options) || !join_control_group(options.control_group))
        _exit(127);
    // With no mask the modes of the files the program creates reach the disk as it asks
    // for them, so a check of those modes means the same under any caller's umask.
    umask(0);
    // The alarm survives the exec: a program that hangs is ended by it and the test
    // fails on its exit status instead of blocking the suite.
    signal(SIGALRM, SIG_DFL);
    alarm(options.time_limit_seconds != 0 ? options.time_limit_seconds : run_time_limit_seconds);
    // The program's own name is a path, which execvp takes as it is; only a wrapper's
    // bare name is looked up.
    execvp(argv[0], argv.data());
    _exit(127);
}

#if defined(__linux__) && !defined(KARVEL_EMULATOR)
// A new mount namespace starts with a copy of every mount of the one it came from. The
// copies of mounts in the folders where tests make theirs, other tests' that run
// meanwhile, would hold those file systems, their loop devices and their FUSE servers
// for as long as this test runs: they are detached from this namespace alone.
void let_go_of_copied_test_mounts()
{
    const char* temporary = std::getenv("TMPDIR");
    std::vector<std::string> test_folders = { "/dev/shm/", "/tmp/" };
    if (temporary != nullptr)
        test_folders.push_back(std::string(temporary) + "/");
    std::FILE* mountinfo = std::fopen("/proc/self/mountinfo", "r");
    if (mountinfo == nullptr)
        fail("reading the test's mounts");
    std::vector<std::string> copied;
    char point[4096];
    while (std::fscanf(mountinfo, "%*s %*s %*s %*s %4095s%*[^\n]", point) == 1) {
        for (const std::string& folder : test_folders)
            if (std::strncmp(point, folder.c_str(), folder.size()) == 0)
                copied.push_back(point);
    }
    std::fclose(mountinfo);
    for (const std::string& mount_point : copied)
        umount2(mount_point.c_str(), MNT_DETACH);
}

// Waits for the child `child` and ends this process as it ended.
[[noreturn]] void end_as(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// A test that is killed (by ctest's timeout, by kill -9) cannot take down what it made:
// the test program runs, as root, as the first process of a process namespace of its
// own, and in a mount namespace of its own whose mounts reach no other. The runs and
// FUSE servers that it starts are in both and see its mounts. The process that was
// started waits for it; once that process dies, so does the test, and with it, by the
// kernel's hand, every process of its namespace, the last of which takes the mounts
// down. Where the namespaces cannot be had, the test runs as it was started.
bool enter_namespaces_of_its_own()
{
    if (geteuid() != 0 || unshare(CLONE_NEWNS | CLONE_NEWPID) != 0)
        return false;
    // Mounts made in here must not reach the namespace they were copied from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail("making the test's mounts private");
    let_go_of_copied_test_mounts();
    int started_alive[2];
    if (pipe2(started_alive, O_CLOEXEC) != 0)
        fail("pipe2");
    const pid_t test = fork();
    if (test < 0)
        fail("fork");
    if (test > 0) {
        close(started_alive[0]);
        end_as(test);
    }
    close(started_alive[1]);
    // The pipe's other end is the started process's: once it is closed, that process
    // has died, perhaps before the death signal was asked for.
    pollfd died { started_alive[0], POLLIN, 0 };
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || poll(&died, 1, 0) != 0)
        _exit(1);
    // /proc as this namespace numbers its processes, as fork and waitpid do.
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        fail("mounting /proc for the test's process namespace");
    return true;
}

[[maybe_unused]] const bool in_namespaces_of_its_own = enter_namespaces_of_its_own();
#endif

} // namespace

ScratchFolder::ScratchFolder(const std::string& parent)
{
    const char* temporary = std::getenv("TMPDIR");
    const std::string base = !parent.empty() ? parent : temporary != nullptr ? temporary : "/tmp";
    std::string pattern = base + "/karvel-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        fail("mkdtemp");
    root_ = pattern;
    // The work folder's own name holds no digit, so a digitless output name stays digitless.
    work_ = root_ + "/work";
    if (mkdir(work_.c_str(), 0700) != 0)
        fail("mkdir " + work_);
}

ScratchFolder::~ScratchFolder() { remove_tree(root_); }

RunResult ScratchFolder::run(const std::vector<std::string>& words, const RunOptions& options) const
{
    return finish(start(words, options));
}

StartedRun ScratchFolder::start(const std::vector<std::string>& words, const RunOptions& options) const
{
    const std::string suffix = started_runs_ == 0 ? "" : "-" + std::to_string(started_runs_);
    ++started_runs_;
    StartedRun started;
    const bool captured = options.standard_output_path.empty() && options.standard_output_descriptor < 0;
    started.output_path = captured ? root_ + "/stdout" + suffix : "";
    started.error_path = root_ + "/stderr" + suffix;
    started.process = fork();
    if (started.process < 0)
        fail("fork");
    if (started.process == 0)
        run_child(
            words, work_, captured ? started.output_path : options.standard_output_path, started.error_path, options);
    return started;
}

RunResult ScratchFolder::finish(const StartedRun& started)
{
    int status = 0;
    if (waitpid(started.process, &status, 0) != started.process)
        fail("waitpid");
    RunResult result;
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    if (!started.output_path.empty())
        result.standard_output = read_file(started.output_path);
    result.standard_error = read_file(started.error_path);
    return result;
}

std::string address_space_limit_unavailable()
{
#ifdef KARVEL_EMULATOR
    return "the program runs under an emulator, which an address-space limit would starve instead";
#else
    return "";
#endif
}

long long bytes_written_by(pid_t process)
{
    std::FILE* io = std::fopen(("/proc/" + std::to_string(process) + "/io").c_str(), "r");
    if (io == nullptr)
        return 0;
    char line[128];
    long long written = 0;
    while (std::fgets(line, sizeof line, io) != nullptr)
        std::sscanf(line, "wchar: %lld", &written);
    std::fclose(io);
    return written;
}

void make_hard_link(const std::string& target, const std::string& link_name)
{
    if (link(target.c_str(), link_name.c_str()) != 0)
        fail("link " + link_name);
}

void make_folder(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0)
        fail("mkdir " + path);
}

bool has_ended(pid_t process)
{
    siginfo_t info {};
    return waitid(P_PID, static_cast<id_t>(process), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

pid_t traced_program(const StartedRun& traced)
{
    const std::string children
        = "/proc/" + std::to_string(traced.process) + "/task/" + std::to_string(traced.process) + "/children";
    std::FILE* listing = std::fopen(children.c_str(), "r");
    long child = 0;
    if (listing != nullptr) {
        if (std::fscanf(listing, "%ld", &child) != 1)
            child = 0;
        std::fclose(listing);
    }
    return static_cast<pid_t>(child);
}

bool is_root() { return geteuid() == 0; }

std::vector<std::string> traced_by(const std::vector<std::string>& arguments)
{
    std::vector<std::string> wrapper = { "strace", "-f", "-qq" };
    wrapper.insert(wrapper.end(), arguments.begin(), arguments.end());
    // LeakSanitizer cannot look at a process that a tracer holds, and ends it.
    if (const char* sanitizer_options = std::getenv("ASAN_OPTIONS"))
        wrapper.insert(
            wrapper.begin(), { "env", std::string("ASAN_OPTIONS=") + sanitizer_options + ":detect_leaks=0" });
    return wrapper;
}

bool strace_can_stop() { return shell("strace -f -qq -o /dev/null -e trace=none -e inject=getpid:retval=1 /bin/true"); }

std::vector<std::string> whole_calls(const std::string& trace)
{
    static const std::regex resumed("^([0-9]+) +<\\.\\.\\. [a-z0-9_]+ resumed>(.*)$");
    const std::string unfinished = " <unfinished ...>";
    std::map<std::string, std::string> cut_short;
    std::vector<std::string> calls;
    std::istringstream lines(trace);
    std::string line;
    std::smatch found;
    while (std::getline(lines, line)) {
        if (line.size() > unfinished.size()
            && line.compare(line.size() - unfinished.size(), unfinished.size(), unfinished) == 0) {
            cut_short[line.substr(0, line.find(' '))] = line.substr(0, line.size() - unfinished.size());
        } else if (std::regex_match(line, found, resumed)) {
            calls.push_back(cut_short[found[1]] + found[2].str());
        } else {
            calls.push_back(line);
        }
    }
    return calls;
}

bool shell(const std::string& command, std::string* output)
{
    // Without `output` nothing reads what the command prints, so it goes to /dev/null: a
    // daemon that it starts (a FUSE server) keeps no pipe of the test's open.
    if (output == nullptr)
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return false;
    output->clear();
    char chunk[512];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr)
        *output += chunk;
    return pclose(pipe) == 0;
}

std::string shell_word(const std::string& text)
{
    std::string word = "'";
    for (const char byte : text)
        word += byte == '\'' ? std::string("'\\''") : std::string(1, byte);
    return word + "'";
}

std::string report_validation_failure(const std::string& path)
{
    std::string output;
#if defined(KARVEL_DFXML_SCHEMAS)
    for (const char* version : { "2.0.0-beta.0", "1.1.0" }) {
        const std::string schema = std::string(KARVEL_DFXML_SCHEMAS "/schema-") + version + "/dfxml.xsd";
        if (!shell("xmllint --noout --nonet --schema " + shell_word(schema) + " " + shell_word(path), &output))
            return std::string("xmllint, schema ") + version + ": " + output;
    }
#else
    if (!shell("xmllint --noout " + shell_word(path), &output))
        return "xmllint: " + output;
#endif
    return "";
}

std::string first_line_of(const std::string& command)
{
    std::FILE* output = popen((command + " 2>/dev/null").c_str(), "r");
    if (output == nullptr)
        return "";
    char line[256] = "";
    const bool read = std::fgets(line, sizeof line, output) != nullptr;
    if (pclose(output) != 0 || !read)
        return "";
    return std::string(line).substr(0, std::string(line).find('\n'));
}

std::string memory_folder()
{
    struct stat status;
    return stat("/dev/shm", &status) == 0 && S_ISDIR(status.st_mode) ? "/dev/shm" : "";
}

Storage::Storage(const ScratchFolder& folder)
    : folder_(folder)
{
}

Storage::~Storage()
{
    for (auto undo = undo_.rbegin(); undo != undo_.rend(); ++undo)
        shell(*undo);
    for (const int device : held_devices_)
        close(device);
}

void Storage::failed(const std::string& failure)
{
    if (failure_.empty())
        failure_ = failure;
}

bool Storage::step(const std::string& command)
{
    std::string printed;
    if (shell(command, &printed))
        return true;
    failed(command + ": " + printed);
    return false;
}

bool Storage::call(int result, const std::string& what)
{
    if (result == 0)
        return true;
    failed(what + ": " + std::strerror(errno));
    return false;
}

bool Storage::run(const std::string& command, const std::string& undo)
{
    if (!step(command))
        return false;
    undo_.push_back(undo);
    return true;
}

bool Storage::folder_at(const std::string& name) { return call(mkdir(path(name).c_str(), 0700), "mkdir " + name); }

bool Storage::sparse_file(const std::string& name, int mebibytes)
{
    return step("truncate -s " + std::to_string(mebibytes) + "M " + path(name));
}

std::string Storage::attach(const std::string& name, Partitions partitions, std::uint64_t offset)
{
    // The device is attached with autoclear, and held open by the test: it lets go of
    // its file once the last of the test, the file systems mounted from it and the
    // devices stacked on it has let go of it, even when the test is killed.
    const int file = open(path(name).c_str(), O_RDWR | O_CLOEXEC);
    const int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    loop_config config {};
    config.fd = static_cast<std::uint32_t>(file);
    config.info.lo_offset = offset;
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR | (partitions == Partitions::scanned ? LO_FLAGS_PARTSCAN : 0);
    std::string device;
    // Another process may attach the free device first; the next free one is asked for then.
    for (int taken = 0; file >= 0 && control >= 0 && device.empty() && taken < 100; ++taken) {
        const int number = ioctl(control, LOOP_CTL_GET_FREE);
        const std::string candidate = "/dev/loop" + std::to_string(number);
        const int loop = number >= 0 ? open(candidate.c_str(), O_RDWR | O_CLOEXEC) : -1;
        if (loop >= 0 && ioctl(loop, LOOP_CONFIGURE, &config) == 0) {
            device = candidate;
            held_devices_.push_back(loop);
        } else {
            const bool taken_first = errno == EBUSY;
            if (loop >= 0)
                close(loop);
            if (!taken_first)
                break;
        }
    }
    if (device.empty())
        failed("attaching " + name + " to a loop device: " + std::strerror(errno) + " (needs the loop driver)");
    if (file >= 0)
        close(file);
    if (control >= 0)
        close(control);
    return device;
}

bool Storage::mount(const std::string& options, const std::string& source, const std::string& name)
{
    // The type is probed afresh (-p): blkid's cache may still hold what a loop device
    // showed before it was attached anew.
    const std::string type = options.empty() ? first_line_of("blkid -p -o value -s TYPE " + source) : "";
    const std::string quiet = type.compare(0, 3, "ext") == 0 ? "-o noinit_itable" : options;
    if (!folder_at(name) || !step("mount " + quiet + " " + source + " " + path(name)))
        return false;
    undo_.push_back("umount " + path(name));
    mounts_.push_back(path(name));
    return true;
}

int run_cpus()
{
    cpu_set_t allowed;
    const int own = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    const char* from_environment = std::getenv("KARVEL_TEST_CPUS");
    const int limit = from_environment != nullptr ? std::atoi(from_environment) : 0;
    return limit > 0 && limit < own ? limit : own;
}

bool readable(int descriptor)
{
    pollfd wanted { descriptor, POLLIN, 0 };
    return poll(&wanted, 1, static_cast<int>(hang_seconds) * 1000) == 1;
}

std::size_t bytes_held(int read_end)
{
    int held = 0;
    return ioctl(read_end, FIONREAD, &held) == 0 ? static_cast<std::size_t>(held) : 0;
}

bool pipe_full(int read_end)
{
    // A pipe is a ring of pages, and a write starts a new page unless it fits into the
    // last one; so what a first short write began stays part of a page, and the pipe is
    // full once its bytes leave no page free.
    const int capacity = fcntl(read_end, F_GETPIPE_SZ);
    const long page = sysconf(_SC_PAGESIZE);
    return capacity > 0 && page > 0
        && bytes_held(read_end) + static_cast<std::size_t>(page) > static_cast<std::size_t>(capacity);
}

std::string drain(int read_end)
{
    std::string content;
    char chunk[65536];
    ssize_t received;
    while ((received = read(read_end, chunk, sizeof chunk)) > 0 || (received < 0 && errno == EINTR))
        content.append(chunk, static_cast<std::size_t>(std::max<ssize_t>(received, 0)));
    return content;
}

void stop_waiting(int descriptor) { fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK); }

namespace {

// Whether `process` still runs the test's own program: a run between its fork and its
// exec, which holds the test's descriptors until the exec closes them.
bool before_its_exec(pid_t process)
{
    // Its command line names the program from the exec on: as its first word, or after an
    // emulator's or a wrapper's. An emulator shows the test and the run alike as itself.
    std::FILE* command_line = std::fopen(("/proc/" + std::to_string(process) + "/cmdline").c_str(), "r");
    if (command_line == nullptr)
        return true;
    char word[4096];
    bool names_program = false;
    std::size_t length = 0;
    for (int character; !names_program && (character = std::fgetc(command_line)) != EOF;) {
        if (character != '\0' && length + 1 < sizeof word) {
            word[length++] = static_cast<char>(character);
            continue;
        }
        word[length] = '\0';
        names_program = std::strcmp(word, KARVEL_PROGRAM) == 0;
        length = 0;
    }
    std::fclose(command_line);
    return !names_program;
}

// What each descriptor of `process` reaches, by the path /proc shows for it; none before
// the run's exec.
std::vector<std::string> descriptor_paths(pid_t process)
{
    const std::string descriptors = "/proc/" + std::to_string(process) + "/fd/";
    std::vector<std::string> paths;
    if (before_its_exec(process))
        return paths;
    DIR* listing = opendir(descriptors.c_str());
    if (listing == nullptr)
        return paths;
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] != '.')
            paths.push_back(descriptors + entry->d_name);
    }
    closedir(listing);
    return paths;
}

// The signal mask of `field` ("SigPnd", "ShdPnd", "SigBlk") in the status file `path`.
std::uint64_t signal_mask(const std::string& path, const std::string& field)
{
    std::FILE* status = std::fopen(path.c_str(), "r");
    std::uint64_t mask = 0;
    if (status == nullptr)
        return mask;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::strncmp(line, (field + ":").c_str(), field.size() + 1) == 0)
            mask = std::strtoull(line + field.size() + 1, nullptr, 16);
    std::fclose(status);
    return mask;
}

// The threads of `process`, each by its folder in /proc.
std::vector<std::string> thread_folders(pid_t process)
{
    const std::string tasks = "/proc/" + std::to_string(process) + "/task/";
    std::vector<std::string> folders;
    for (const std::string& task : list_folder(tasks))
        folders.push_back(tasks + task + "/");
    return folders;
}

} // namespace

bool has_open(pid_t process, const std::string& path)
{
    for (const std::string& descriptor : descriptor_paths(process)) {
        char target[4096];
        const ssize_t length = readlink(descriptor.c_str(), target, sizeof target - 1);
        if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == path)
            return true;
    }
    return false;
}

int open_files_of_length(pid_t process, std::size_t length)
{
    int count = 0;
    for (const std::string& descriptor : descriptor_paths(process)) {
        // stat follows the descriptor's link to its file, named or not.
        struct stat status;
        if (stat(descriptor.c_str(), &status) == 0 && S_ISREG(status.st_mode)
            && static_cast<std::size_t>(status.st_size) == length)
            ++count;
    }
    return count;
}

bool stop_every_thread(pid_t process)
{
    if (kill(process, SIGSTOP) != 0)
        return false;
    // The third field of a thread's stat, after its parenthesised name, is its state:
    // 'T' once it has stopped.
    const auto stopped = [process] {
        for (const std::string& thread : thread_folders(process)) {
            const std::string stat = read_file(thread + "stat");
            const std::size_t name_end = stat.rfind(')');
            if (name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] != 'T')
                return false;
        }
        return true;
    };
    return eventually(stopped);
}

bool signal_settled(pid_t process, int signal_number)
{
    const std::uint64_t bit = std::uint64_t { 1 } << (signal_number - 1);
    for (const std::string& thread : thread_folders(process)) {
        const std::uint64_t pending
            = signal_mask(thread + "status", "SigPnd") | signal_mask(thread + "status", "ShdPnd");
        if ((pending & bit) != 0 && (signal_mask(thread + "status", "SigBlk") & bit) == 0)
            return false;
    }
    return true;
}

namespace {

// The call that a thread is in, as /proc shows it for a thread that waits in one or that
// a tracer holds at one: its number and then its arguments ("128 0x7ffd... 0x0 0x0 0x8
// ..."), or "running".
struct ThreadCall {
    long number = -1;
    unsigned long long third_argument = 0;
};

ThreadCall call_of(const std::string& thread_folder)
{
    ThreadCall call;
    std::FILE* syscall = std::fopen((thread_folder + "syscall").c_str(), "r");
    if (syscall == nullptr)
        return call;
    unsigned long long first_two[2] = {};
    if (std::fscanf(syscall, "%ld %llx %llx %llx", &call.number, &first_two[0], &first_two[1], &call.third_argument)
        != 4)
        call.number = -1;
    std::fclose(syscall);
    return call;
}

// The thread of `process` that waits for an interrupt without a deadline, as the run's
// watcher does until one comes (sigwaitinfo: rt_sigtimedwait with no timeout), or 0.
pid_t waiting_watcher(pid_t process)
{
    for (const std::string& thread : thread_folders(process)) {
        const ThreadCall call = call_of(thread);
        if (call.number == SYS_rt_sigtimedwait && call.third_argument == 0)
            return static_cast<pid_t>(std::atol(thread.substr(thread.rfind('/', thread.size() - 2) + 1).c_str()));
    }
    return 0;
}

// Waits for the traced thread `thread` to stop; the stop's status, or -1 once the thread
// is gone instead.
int next_stop(pid_t thread)
{
    int status = 0;
    if (waitpid(thread, &status, __WALL) != thread || !WIFSTOPPED(status))
        return -1;
    return status;
}

} // namespace

std::string held_watcher_unavailable()
{
#ifdef KARVEL_EMULATOR
    return "the test cannot trace the threads of a run under the emulator";
#else
    return "";
#endif
}

HeldWatcher::HeldWatcher(pid_t process, int signal_number)
    : process_(process)
{
    failure_ = held_watcher_unavailable();
    if (!failure_.empty())
        return;
    if (!eventually([&] { return (watcher_ = waiting_watcher(process)) != 0; })) {
        failure_ = "no thread of the run ever waited for an interrupt";
        return;
    }
    if (ptrace(PTRACE_SEIZE, watcher_, nullptr, PTRACE_O_TRACESYSGOOD) != 0) {
        failure_ = std::string("the test cannot trace the run's watcher: ") + std::strerror(errno);
        watcher_ = 0;
        return;
    }
    if (ptrace(PTRACE_INTERRUPT, watcher_, nullptr, nullptr) != 0 || next_stop(watcher_) < 0) {
        failure_ = "the run's watcher did not stop for the test";
        return;
    }
    kill(process, signal_number);
    // The watcher takes the interrupt, records it for the run and then waits on with the
    // deadline of the run's last-resort stop: it is held at the entry of that wait. A
    // signal that is the thread's own is handed on to it; the other stops, at calls and
    // at the test's interrupt, carry none.
    const auto syscall_stop = SIGTRAP | 0x80;
    int handed_on = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, watcher_, nullptr, handed_on) != 0) {
            failure_ = std::string("the run's watcher could not go on: ") + std::strerror(errno);
            return;
        }
        const int status = next_stop(watcher_);
        if (status < 0) {
            failure_ = "the run ended before its watcher recorded the interrupt";
            watcher_ = 0;
            return;
        }
        const bool at_a_call = WSTOPSIG(status) == syscall_stop;
        handed_on = at_a_call || status >> 16 != 0 ? 0 : WSTOPSIG(status);
        // The interrupted wait has ended before the stop, so the first call shown with a
        // deadline is the entry of the new wait.
        const ThreadCall call = at_a_call ? call_of(thread_folder()) : ThreadCall {};
        if (call.number == SYS_rt_sigtimedwait && call.third_argument != 0)
            return;
    }
}

HeldWatcher::~HeldWatcher() { let_watcher_go(); }

bool HeldWatcher::wait_for_the_release()
{
    // The run's last step sends a held interrupt to its watcher alone, which stays pending
    // for that thread while the test holds it.
    const std::uint64_t interrupts = (std::uint64_t { 1 } << (SIGINT - 1)) | (std::uint64_t { 1 } << (SIGTERM - 1))
        | (std::uint64_t { 1 } << (SIGHUP - 1));
    const bool released = watcher_ != 0
        && eventually([&] { return (signal_mask(thread_folder() + "status", "SigPnd") & interrupts) != 0; });
    let_watcher_go();
    return released;
}

std::string HeldWatcher::thread_folder() const
{
    return "/proc/" + std::to_string(process_) + "/task/" + std::to_string(watcher_) + "/";
}

void HeldWatcher::let_watcher_go()
{
    if (watcher_ == 0)
        return;
    // A watcher that no longer stops for the test has died with its run, and is reaped
    // here: until then its run cannot be.
    int status = 0;
    if (ptrace(PTRACE_DETACH, watcher_, nullptr, nullptr) != 0)
        waitpid(watcher_, &status, __WALL);
    watcher_ = 0;
}

std::vector<std::string> settled_listing(const std::string& folder)
{
    const auto held_by_fuse = [](const std::string& name) { return name.compare(0, 12, ".fuse_hidden") == 0; };
    std::vector<std::string> names;
    eventually([&] {
        names = list_folder(folder);
        return std::none_of(names.begin(), names.end(), held_by_fuse);
    });
    return names;
}

HeldFifo::HeldFifo(const std::string& path)
{
    if (mkfifo(path.c_str(), 0600) != 0)
        fail("mkfifo " + path);
    descriptor_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor_ < 0)
        fail("open " + path);
}

HeldFifo::~HeldFifo() { close(descriptor_); }

std::string HeldFifo::let_go()
{
    // Without a writer a read ends at once; with one it waits for the writer's bytes.
    stop_waiting(descriptor_);
    return drain(descriptor_);
}

HeldConsole::HeldConsole()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        fail("pipe2");
    read_end_ = ends[0];
    write_end_ = ends[1];
}

HeldConsole::~HeldConsole()
{
    close(read_end_);
    if (write_end_ >= 0)
        close(write_end_);
}

StartedRun HeldConsole::start(const ScratchFolder& folder, const std::vector<std::string>& words, RunOptions options)
{
    options.standard_output_descriptor = write_end_;
    const StartedRun started = folder.start(words, options);
    // The run's end is then the pipe's only writer, and its exit the end of the console.
    close(write_end_);
    write_end_ = -1;
    return started;
}

bool HeldConsole::wait_until_full() const
{
    return eventually([this] { return pipe_full(read_end_); });
}

std::string HeldConsole::let_go() { return drain(read_end_); }

TestFileSystem::TestFileSystem(
    const ScratchFolder& folder, const std::string& type, std::size_t bytes, const std::string& name)
    : storage(folder)
    , mount_point(folder.path(name))
{
    const bool fuse = type == "fuse2fs";
    if (!is_root() || (fuse && access("/dev/fuse", F_OK) != 0)) {
        skip_reason
            = fuse ? "mounting a FUSE file system needs root and /dev/fuse" : "mounting a file system needs root";
        return;
    }
    bool mounted = false;
    if (type == "tmpfs") {
        mounted = storage.mount("-t tmpfs -o size=" + std::to_string(bytes), "karvel-test", name);
    } else {
        // xfs wants 300 MiB at least; the file stays sparse, so the size costs nothing.
        const std::string image = name + ".img";
        const std::string made_by = type == "xfs" ? "mkfs.xfs -q -f"
            : type == "btrfs"                     ? "mkfs.btrfs -q -f"
            : fuse                                ? "mkfs.ext4 -q -F"
                                                  : "mkfs." + type + " -q -F";
        mounted = storage.sparse_file(image, static_cast<int>(std::max<std::size_t>(bytes >> 20, 320)))
            && storage.step(made_by + " " + storage.path(image));
        if (fuse) {
            mounted = mounted && storage.folder_at(name)
                && storage.run("fuse2fs " + storage.path(image) + " " + mount_point, "umount " + mount_point);
        } else {
            const std::string device = mounted ? storage.attach(image) : "";
            mounted = !device.empty() && storage.mount("", device, name);
        }
    }
    if (!mounted) {
        skip_reason = "cannot make and mount " + type + " here (needs " + (fuse ? "fuse2fs, mkfs.ext4" : "mkfs." + type)
            + ", mount and a loop device): " + storage.failure();
        return;
    }
    if (fuse) {
        const int unnamed = open(mount_point.c_str(), O_TMPFILE | O_WRONLY, 0600);
        if (unnamed >= 0) {
            close(unnamed);
            skip_reason = "fuse2fs makes unnamed files on this kernel, so the way without them is not reached";
        }
    }
}
