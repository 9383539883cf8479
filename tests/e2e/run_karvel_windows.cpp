// Running the program on Windows: a child process in a fresh folder, its output and status.

#include "run_karvel.h"

#include <windows.h>

#include <direct.h>
#include <io.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

namespace {

void fail(const std::string& what)
{
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// A run that takes longer than this has hung; the test fails instead of waiting forever.
constexpr DWORD longest_run_milliseconds = 120000;

// One word of a command line, quoted so that the C runtime's start-up code splits it
// back out unchanged: backslashes are literal except before a quote.
std::string quoted_word(const std::string& word)
{
    if (!word.empty() && word.find_first_of(" \t\"") == std::string::npos)
        return word;
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char character : word) {
        if (character == '\\') {
            ++backslashes;
            continue;
        }
        quoted.append(character == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        quoted.push_back(character);
    }
    quoted.append(2 * backslashes, '\\');
    return quoted + "\"";
}

// A file handle that the program inherits as one of its standard streams.
HANDLE inheritable_file(const std::string& path, DWORD access, DWORD disposition)
{
    SECURITY_ATTRIBUTES inherited { sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE };
    const HANDLE file = CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, disposition,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        fail("CreateFile " + path);
    return file;
}

// A copy of `handle` that the program inherits as one of its standard streams.
HANDLE inheritable_copy(HANDLE handle)
{
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
        fail("DuplicateHandle");
    return copy;
}

// The console text as the tests compare it: each CR LF as LF; an LF alone is marked.
std::string from_platform_line_ends(const std::string& text)
{
    std::string lines;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '\r' && index + 1 < text.size() && text[index + 1] == '\n')
            continue;
        if (text[index] == '\n' && (index == 0 || text[index - 1] != '\r'))
            lines += "<LF>";
        lines.push_back(text[index]);
    }
    return lines;
}

// Only a POSIX system can give a run these.
void refuse_posix_options(const RunOptions& options)
{
    if (options.address_space_limit != 0)
        throw std::invalid_argument(address_space_limit_unavailable());
    if (options.file_size_limit != 0 || options.ignored_signal != 0 || options.blocked_signal != 0
        || !options.control_group.empty())
        throw std::invalid_argument("Windows has no file size limit, no signals and no control groups");
    if (options.without_sys || !options.wrapper.empty())
        throw std::invalid_argument("Windows has no /sys to detach, and the runs here take no wrapper command");
}

// Starts the program with `words` in the folder `work`, its standard output and error
// going to the files `output_path` and `error_path`. Returns the process's handle.
HANDLE launch(const std::vector<std::string>& words, const std::string& work, const std::string& output_path,
    const std::string& error_path, const RunOptions& options)
{
    refuse_posix_options(options);
    std::string command_line = quoted_word(KARVEL_PROGRAM);
    for (const std::string& word : words)
        command_line += " " + quoted_word(word);

    STARTUPINFOA startup {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = inheritable_file("NUL", GENERIC_READ, OPEN_EXISTING);
    startup.hStdOutput = options.standard_output_descriptor >= 0
        ? inheritable_copy(reinterpret_cast<HANDLE>(_get_osfhandle(options.standard_output_descriptor)))
        : inheritable_file(output_path, GENERIC_WRITE, CREATE_ALWAYS);
    startup.hStdError = inheritable_file(error_path, GENERIC_WRITE, CREATE_ALWAYS);
    PROCESS_INFORMATION process {};
    const BOOL started = CreateProcessA(
        nullptr, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, work.c_str(), &startup, &process);
    CloseHandle(startup.hStdInput);
    CloseHandle(startup.hStdOutput);
    CloseHandle(startup.hStdError);
    if (!started)
        fail("CreateProcess " + command_line);
    CloseHandle(process.hThread);
    return process.hProcess;
}

// Waits for the program's `process` to end and returns its exit code; one that goes on
// past its time limit is ended, and the test fails.
int wait_for(HANDLE process, const RunOptions& options)
{
    const DWORD limit = options.time_limit_seconds != 0 ? options.time_limit_seconds * 1000 : longest_run_milliseconds;
    const DWORD waited = WaitForSingleObject(process, limit);
    if (waited != WAIT_OBJECT_0)
        TerminateProcess(process, 1);
    DWORD exit_code = 0;
    GetExitCodeProcess(process, &exit_code);
    CloseHandle(process);
    if (waited != WAIT_OBJECT_0)
        throw std::runtime_error("the run did not end");
    return static_cast<int>(exit_code);
}

BOOL WINAPI ignore_ctrl_c(DWORD event) { return event == CTRL_C_EVENT ? TRUE : FALSE; }

// Gives this test a console of its own, once, which the runs it starts share: a Ctrl-C
// pressed there reaches them and nothing that started the test. The test ignores it by
// a handler, which, unlike ignoring Ctrl-C outright, the runs do not inherit.
void share_a_console_of_our_own()
{
    static bool shared = false;
    if (shared)
        return;
    FreeConsole();
    if (!AllocConsole())
        fail("AllocConsole");
    SetConsoleCtrlHandler(ignore_ctrl_c, TRUE);
    shared = true;
}

} // namespace

ScratchFolder::ScratchFolder(const std::string& parent)
{
    const std::filesystem::path temporary
        = parent.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(parent);
    std::random_device random;
    for (int attempt = 0; root_.empty(); ++attempt) {
        const std::filesystem::path candidate = temporary / ("karvel-test-" + std::to_string(random()));
        if (std::filesystem::create_directory(candidate))
            root_ = candidate.generic_string();
        else if (attempt == 100)
            throw std::runtime_error("no fresh folder under " + temporary.string());
    }
    // The work folder's own name holds no digit, so a digitless output name stays digitless.
    work_ = root_ + "/work";
    make_folder(work_);
}

ScratchFolder::~ScratchFolder()
{
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

RunResult ScratchFolder::run(const std::vector<std::string>& words, const RunOptions& options) const
{
    const std::string output_path
        = options.standard_output_path.empty() ? root_ + "/stdout" : options.standard_output_path;
    const std::string error_path = root_ + "/stderr";
    const HANDLE process = launch(words, work_, output_path, error_path, options);
    RunResult result;
    result.exit_status = wait_for(process, options);
    if (options.standard_output_path.empty())
        result.standard_output = from_platform_line_ends(read_file(output_path));
    result.standard_error = read_file(error_path);
    return result;
}

StartedRun ScratchFolder::start(const std::vector<std::string>& words, const RunOptions& options) const
{
    share_a_console_of_our_own();
    const std::string suffix = started_runs_ == 0 ? "" : "-" + std::to_string(started_runs_);
    ++started_runs_;
    StartedRun started;
    const bool captured = options.standard_output_path.empty() && options.standard_output_descriptor < 0;
    started.output_path = captured ? root_ + "/stdout" + suffix : "";
    started.error_path = root_ + "/stderr" + suffix;
    started.process = launch(words, work_,
        started.output_path.empty() ? options.standard_output_path : started.output_path, started.error_path, options);
    return started;
}

RunResult ScratchFolder::finish(const StartedRun& started)
{
    RunResult result;
    result.exit_status = wait_for(started.process, {});
    if (!started.output_path.empty())
        result.standard_output = from_platform_line_ends(read_file(started.output_path));
    result.standard_error = read_file(started.error_path);
    return result;
}

void press_ctrl_c()
{
    // Process group 0 is every process on the console. A group of the run's own would
    // take Ctrl-Break only, which wine cannot send.
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
        fail("GenerateConsoleCtrlEvent");
}

// The pipe holds this much; a run that has written more waits for the reader.
constexpr DWORD held_console_bytes = 4096;

HeldConsole::HeldConsole()
{
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end_, &write_end, nullptr, held_console_bytes))
        fail("CreatePipe");
    write_end_ = _open_osfhandle(reinterpret_cast<intptr_t>(write_end), 0);
}

HeldConsole::~HeldConsole()
{
    CloseHandle(read_end_);
    if (write_end_ >= 0)
        _close(write_end_);
}

StartedRun HeldConsole::start(const ScratchFolder& folder, const std::vector<std::string>& words, RunOptions options)
{
    options.standard_output_descriptor = write_end_;
    const StartedRun started = folder.start(words, options);
    // The run's copy is then the pipe's only writer, and its exit the end of the console.
    _close(write_end_);
    write_end_ = -1;
    return started;
}

bool HeldConsole::wait_until_full() const
{
    return eventually([this] {
        DWORD available = 0;
        return PeekNamedPipe(read_end_, nullptr, 0, nullptr, &available, nullptr) && available >= held_console_bytes;
    });
}

std::string HeldConsole::let_go()
{
    std::string printed;
    char chunk[65536];
    DWORD received = 0;
    while (ReadFile(read_end_, chunk, sizeof chunk, &received, nullptr) && received > 0)
        printed.append(chunk, received);
    return from_platform_line_ends(printed);
}

std::string address_space_limit_unavailable() { return "Windows has no limit on a program's address space"; }

void make_hard_link(const std::string& target, const std::string& link)
{
    if (!CreateHardLinkA(link.c_str(), target.c_str(), nullptr))
        fail("CreateHardLink " + link);
}

void make_folder(const std::string& path)
{
    if (_mkdir(path.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), "mkdir " + path);
}
