#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "write_file.h"

namespace {

// The timer's signals that have arrived, so that the test can tell that some came while
// the writer was writing.
volatile sig_atomic_t alarms_arrived = 0;

void count_alarm(int) { alarms_arrived = alarms_arrived + 1; }

// While it lives, SIGALRM interrupts the calls of this thread every `period`
// microseconds, without restarting them: each write that has not begun fails with
// EINTR, and each one that has begun returns what it has written so far.
struct InterruptingTimer {
    explicit InterruptingTimer(long period)
    {
        struct sigaction action = {};
        action.sa_handler = count_alarm;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        sigaction(SIGALRM, &action, &previous_action);
        const itimerval timer { { 0, period }, { 0, period } };
        setitimer(ITIMER_REAL, &timer, nullptr);
    }
    ~InterruptingTimer()
    {
        const itimerval stopped {};
        setitimer(ITIMER_REAL, &stopped, nullptr);
        sigaction(SIGALRM, &previous_action, nullptr);
    }
    struct sigaction previous_action;
};

TEST(WriteFile, AnInterruptedOrShortWriteToASlowReaderLosesNoByte)
{
#ifdef KARVEL_UNDER_EMULATOR
    GTEST_SKIP() << "qemu-user delivers the timer's signals to the reader thread, which holds them back";
#endif
    char folder[] = "/tmp/karvel-write-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string fifo = std::string(folder) + "/slow.jpg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string image(4 << 20, '\0');
    for (std::size_t index = 0; index < image.size(); ++index)
        image[index] = static_cast<char>(index * 7 + index / 4096);
    const ProtectedInput input { { 0, 0 }, {} };

    // The reader takes the pipe's bytes a little at a time, so that the writer waits
    // in most of its writes and the timer's signals land there; the reader's own thread
    // never takes them. It opens the FIFO for writing too, so that it sees no end of
    // file before the writer comes. It stops once the writer is done and the FIFO is
    // empty; the minute of silence after which it gives up is met only by a hang.
    int writer_done[2];
    ASSERT_EQ(pipe(writer_done), 0);
    std::string received;
    std::atomic<bool> reader_ready { false };
    std::thread reader([&] {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        const int descriptor = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        reader_ready = true;
        char chunk[16384];
        pollfd events[2] = { { descriptor, POLLIN, 0 }, { writer_done[0], POLLIN, 0 } };
        while (received.size() < image.size() && poll(events, 2, 60000) > 0) {
            const ssize_t count = read(descriptor, chunk, sizeof chunk);
            if (count > 0) {
                received.append(chunk, static_cast<std::size_t>(count));
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            } else if ((events[1].revents & POLLIN) != 0) {
                break;
            }
        }
        close(descriptor);
    });
    while (!reader_ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::int32_t result;
    NamesFolder names;
    StagedImage staged;
    int alarms_while_writing = 0;
    {
        const InterruptingTimer timer(300);
        alarms_arrived = 0;
        result = write_file(fifo.c_str(), reinterpret_cast<const unsigned char*>(image.data()),
            static_cast<std::int32_t>(image.size()), input, names, staged);
        alarms_while_writing = alarms_arrived;
    }
    ASSERT_EQ(write(writer_done[1], "x", 1), 1);
    reader.join();
    close(writer_done[0]);
    close(writer_done[1]);

    EXPECT_GT(alarms_while_writing, 0) << "the timer never interrupted the writer";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(received.size(), image.size());
    EXPECT_TRUE(received == image) << "every byte once, in order";
    unlink(fifo.c_str());
    rmdir(folder);
}

// A fresh folder of the test's own, removed with what it holds at the end.
struct TestFolder {
    explicit TestFolder(const std::string& parent = "/tmp")
    {
        std::string pattern = parent + "/karvel-stage-XXXXXX";
        path = mkdtemp(pattern.data());
    }
    ~TestFolder()
    {
        for (const std::string& name : names())
            unlink((path + "/" + name).c_str());
        rmdir(path.c_str());
    }
    // Every name in the folder, hidden ones too, with what each holds, sorted.
    std::vector<std::pair<std::string, std::string>> contents() const
    {
        std::vector<std::pair<std::string, std::string>> found;
        for (const std::string& name : names()) {
            std::ifstream file(path + "/" + name, std::ios::binary);
            std::ostringstream content;
            content << file.rdbuf();
            found.emplace_back(name, content.str());
        }
        return found;
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> found;
        DIR* folder = opendir(path.c_str());
        while (const dirent* entry = folder != nullptr ? readdir(folder) : nullptr) {
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                found.emplace_back(entry->d_name);
        }
        if (folder != nullptr)
            closedir(folder);
        std::sort(found.begin(), found.end());
        return found;
    }
    void write(const std::string& name, const std::string& content) const
    {
        std::ofstream(path + "/" + name, std::ios::binary | std::ios::trunc) << content;
    }
    std::string path;
};

using Contents = std::vector<std::pair<std::string, std::string>>;

// How many files this process holds open: an unnamed file that was not let go shows only here.
std::size_t open_descriptors()
{
    std::size_t count = 0;
    if (DIR* descriptors = opendir("/proc/self/fd")) {
        while (readdir(descriptors) != nullptr)
            ++count;
        closedir(descriptors);
    }
    return count;
}

struct CommitCase {
    const char* what;
    std::function<void(const TestFolder&)> before_the_stage; ///< What the name holds.
    std::function<void(const TestFolder&)> before_the_commit; ///< What another program does meanwhile.
    WriteOutcome expected;
    Contents expected_contents;
};

const std::string commit_image = "the image";
const std::string commit_input = "the input";

// Stages an image for out.jpg, in a folder that holds the input in.bin, once
// `before_the_stage` has put there what the name holds; lets another program do
// `before_the_commit`, and commits. Then checks the outcome, everything the folder holds
// and that no file stays open.
void check_commit(const CommitCase& commit_case, NameLook look)
{
    SCOPED_TRACE(commit_case.what);
    const TestFolder folder;
    folder.write("in.bin", commit_input);
    struct stat input_status;
    ASSERT_EQ(stat((folder.path + "/in.bin").c_str(), &input_status), 0);
    const ProtectedInput protected_input { { input_status.st_dev, input_status.st_ino }, {} };
    if (commit_case.before_the_stage)
        commit_case.before_the_stage(folder);
    const Contents before_the_stage = folder.contents();
    const std::string name = folder.path + "/out.jpg";
    const std::size_t open_before = open_descriptors();
    WriteOutcome outcome;
    {
        NamesFolder names;
        ASSERT_TRUE(open_names_folder(name.c_str(), protected_input, names));
        StagedImage staged;

        ASSERT_EQ(stage(name.c_str(), reinterpret_cast<const unsigned char*>(commit_image.data()),
                      static_cast<std::int32_t>(commit_image.size()), protected_input, names, look, staged),
            WriteOutcome::written);
        // Written unnamed, the image shows nowhere yet.
        if (names.folder.new_files != NewFiles::exclusive) {
            EXPECT_EQ(folder.contents(), before_the_stage) << "the image has no name yet";
        }
        commit_case.before_the_commit(folder);
        outcome = commit(staged, protected_input);
    }

    EXPECT_EQ(outcome, commit_case.expected);
    EXPECT_EQ(folder.contents(), commit_case.expected_contents) << "nothing else is left, no temporary file";
    EXPECT_EQ(open_descriptors(), open_before) << "the image's file is closed";
}

// The commit looks at the name once more: what another program did to it between the
// two steps is kept, and the image is then not committed.
TEST(WriteFile, TheCommitLooksAtTheNameAgain)
{
    const auto nothing = [](const TestFolder&) {};
    const auto old_file = [](const TestFolder& folder) { folder.write("out.jpg", "old"); };
    const std::string& image = commit_image;
    const std::string& input = commit_input;
    const std::vector<CommitCase> cases = {
        { "a free name", nothing, nothing, WriteOutcome::written, { { "in.bin", input }, { "out.jpg", image } } },
        { "an old file", old_file, nothing, WriteOutcome::written, { { "in.bin", input }, { "out.jpg", image } } },
        { "a free name taken meanwhile", nothing,
            [](const TestFolder& folder) { folder.write("out.jpg", "another's"); }, WriteOutcome::name_taken,
            { { "in.bin", input }, { "out.jpg", "another's" } } },
        { "an old file replaced meanwhile", old_file,
            [](const TestFolder& folder) {
                folder.write("new.jpg", "another's");
                std::rename((folder.path + "/new.jpg").c_str(), (folder.path + "/out.jpg").c_str());
            },
            WriteOutcome::name_taken, { { "in.bin", input }, { "out.jpg", "another's" } } },
        { "an old file removed meanwhile", old_file,
            [](const TestFolder& folder) { unlink((folder.path + "/out.jpg").c_str()); }, WriteOutcome::name_taken,
            { { "in.bin", input } } },
        { "an old file that came to be the input meanwhile", old_file,
            [](const TestFolder& folder) {
                unlink((folder.path + "/out.jpg").c_str());
                ASSERT_EQ(link((folder.path + "/in.bin").c_str(), (folder.path + "/out.jpg").c_str()), 0);
            },
            WriteOutcome::would_write_input, { { "in.bin", input }, { "out.jpg", input } } },
    };
    for (const CommitCase& commit_case : cases)
        check_commit(commit_case, NameLook::first);
}

// An image written before its name is looked at is only linked: whatever the name has
// come to hold (another program's file, a link, the input) is kept, and the commit
// reports the name taken, for a stage that looks first.
TEST(WriteFile, ACommitOfAnImageWrittenUnseenNeverReplaces)
{
    const std::string& image = commit_image;
    const std::string& input = commit_input;
    const std::vector<CommitCase> cases = {
        { "a free name", nullptr, [](const TestFolder&) {}, WriteOutcome::written,
            { { "in.bin", input }, { "out.jpg", image } } },
        { "a file put at the name meanwhile", nullptr,
            [](const TestFolder& folder) { folder.write("out.jpg", "another's"); }, WriteOutcome::name_taken,
            { { "in.bin", input }, { "out.jpg", "another's" } } },
        { "a symbolic link put at the name meanwhile", nullptr,
            [](const TestFolder& folder) {
                ASSERT_EQ(symlink("elsewhere.jpg", (folder.path + "/out.jpg").c_str()), 0);
            },
            WriteOutcome::name_taken, { { "in.bin", input }, { "out.jpg", "" } } },
        { "the input linked at the name meanwhile", nullptr,
            [](const TestFolder& folder) {
                ASSERT_EQ(link((folder.path + "/in.bin").c_str(), (folder.path + "/out.jpg").c_str()), 0);
            },
            WriteOutcome::name_taken, { { "in.bin", input }, { "out.jpg", input } } },
    };
    const TestFolder folder;
    bool unnamed_files = false;
    {
        NamesFolder names;
        ASSERT_TRUE(open_names_folder((folder.path + "/out.jpg").c_str(), ProtectedInput {}, names));
        unnamed_files = names.folder.new_files != NewFiles::exclusive;
    }
    if (!unnamed_files)
        GTEST_SKIP() << "the file system of " << folder.path << " makes no unnamed files";
    for (const CommitCase& commit_case : cases)
        check_commit(commit_case, NameLook::when_taken);
}

// A staged image destroyed uncommitted leaves the folder as it was, whether the name was
// free or held a file, and holds no file open.
TEST(WriteFile, AnImageNeverCommittedLeavesNothing)
{
    for (const bool old_file : { false, true }) {
        SCOPED_TRACE(old_file ? "an old file" : "a free name");
        const TestFolder folder;
        if (old_file)
            folder.write("out.jpg", "old");
        const Contents before = folder.contents();
        const std::size_t open_before = open_descriptors();
        const std::string name = folder.path + "/out.jpg";
        const std::string image = "the image";
        {
            NamesFolder names;
            ASSERT_TRUE(open_names_folder(name.c_str(), ProtectedInput {}, names));
            StagedImage staged;
            ASSERT_EQ(stage(name.c_str(), reinterpret_cast<const unsigned char*>(image.data()),
                          static_cast<std::int32_t>(image.size()), ProtectedInput { { 0, 0 }, {} }, names,
                          NameLook::first, staged),
                WriteOutcome::written);
        }

        EXPECT_EQ(folder.contents(), before);
        EXPECT_EQ(open_descriptors(), open_before) << "the image's file is let go";
    }
}

// Runs `work` in a child process that this process traces, and calls `at_call` with the
// number of the call each time the child is about to make one of `calls`, while the
// child waits at that call: another program's step comes exactly there. Returns the
// child's exit status, -1 when it did not exit, or 77 when it cannot be traced here.
int run_held_at_calls(
    const std::function<int()>& work, const std::vector<long>& calls, const std::function<void(long)>& at_call)
{
    const pid_t child = fork();
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            _exit(77);
        raise(SIGSTOP);
        _exit(work());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL);
    int signal_to_pass = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, child, nullptr, signal_to_pass) != 0 || waitpid(child, &status, 0) != child)
            return -1;
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        if (WIFSIGNALED(status))
            return -1;
        signal_to_pass = 0;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            signal_to_pass = WSTOPSIG(status);
            continue;
        }
        __ptrace_syscall_info call {};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof call, &call) > 0 && call.op == PTRACE_SYSCALL_INFO_ENTRY
            && std::find(calls.begin(), calls.end(), static_cast<long>(call.entry.nr)) != calls.end())
            at_call(static_cast<long>(call.entry.nr));
    }
}

// A take-back removes the name of its image's file only while the name holds that file,
// and another program may put files of its own at the name at any moment. So it moves
// whatever the name holds aside (a rename that replaces nothing), looks at it there,
// and removes it when it is its own or moves it back, again replacing nothing. Each row
// holds the take-back, running in a traced child, at its moves and its removal, and
// puts another program's file at the name right there; the other program puts its
// files there in one step that hands back what the name held (RENAME_EXCHANGE), or
// into a free name, so that any of its files that goes missing was removed or replaced
// by the take-back. None may be; the run's own file must be gone from the name.
TEST(WriteFile, ATakeBackNeverRemovesOrReplacesAnotherProgramsFile)
{
    struct Step {
        long call; ///< The call that the take-back is about to make.
        int time; ///< Its first, second, ... such call.
        const char* other_file; ///< The other program's file put at the name there.
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::string at_the_name; ///< What the name holds at the end.
        std::string aside; ///< What is left under a hidden name, or "".
    };
    const std::string runs_content = "the run's own file";
    const Case cases[] = {
        { "a file put at the name before the take-back moves it aside, which it moves back",
            { { SYS_renameat2, 1, "other-0" } }, "other-0", "" },
        { "a file put at the name while the run's file is aside, before its removal",
            { { SYS_unlinkat, 1, "other-0" } }, "other-0", "" },
        { "a file put at the name before the move aside, and another before the move back, which then keeps "
          "the first aside",
            { { SYS_renameat2, 1, "other-0" }, { SYS_renameat2, 2, "other-1" } }, "other-1", "other-0" },
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        const TestFolder folder;
        const int other_files = static_cast<int>(row.steps.size());
        for (int index = 0; index < other_files; ++index)
            folder.write("other-" + std::to_string(index), "another program's file " + std::to_string(index));
        const int descriptor = open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(descriptor, 0);
        std::map<long, int> times_called;
        const auto other_program = [&](long call) {
            ++times_called[call];
            for (const Step& step : row.steps) {
                if (step.call == call && step.time == times_called[call]
                    && renameat2(descriptor, step.other_file, descriptor, "out.jpg", RENAME_EXCHANGE) != 0)
                    renameat2(descriptor, step.other_file, descriptor, "out.jpg", RENAME_NOREPLACE);
            }
        };
        // As in a folder that makes no unnamed files, where the image's file is created
        // under its name and so has a name to be taken back.
        const auto take_back = [&]() {
            OutputFolder output;
            if (!open_output_folder(nullptr, folder.path.c_str(), output))
                return 1;
            output.new_files = NewFiles::exclusive;
            OutputFile file;
            if (!create_output_file(output, "out.jpg", OutputUse::new_name, file)
                || write(file.descriptor, runs_content.data(), runs_content.size())
                    != static_cast<ssize_t>(runs_content.size()))
                return 2;
            discard_output_file(output, file);
            return 0;
        };

        const int status = run_held_at_calls(take_back, { SYS_renameat2, SYS_unlinkat }, other_program);
        close(descriptor);

        if (status == 77)
            GTEST_SKIP() << "this system cannot trace a child process (ptrace)";
        ASSERT_EQ(status, 0) << "the take-back ran";
        for (const Step& step : row.steps)
            EXPECT_GE(times_called[step.call], step.time) << "the take-back makes call " << step.call;
        std::string at_the_name;
        std::string aside;
        std::vector<std::string> contents;
        for (const auto& [name, content] : folder.contents()) {
            if (name == "out.jpg")
                at_the_name = content;
            else if (name.compare(0, 9, ".out.jpg.") == 0)
                aside = content;
            if (content != runs_content)
                contents.push_back(content);
        }
        EXPECT_EQ(at_the_name, "another program's file " + row.at_the_name.substr(6));
        EXPECT_EQ(aside, row.aside.empty() ? "" : "another program's file " + row.aside.substr(6));
        for (int index = 0; index < other_files; ++index) {
            EXPECT_EQ(
                std::count(contents.begin(), contents.end(), "another program's file " + std::to_string(index)), 1)
                << "the other program's file " << index << " is kept, once";
        }
    }
}

} // namespace
