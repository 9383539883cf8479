#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <functional>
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
        const char* error_line = nullptr;
        result = write_file(fifo.c_str(), reinterpret_cast<const unsigned char*>(image.data()),
            static_cast<std::int32_t>(image.size()), input, names, staged, error_line);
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

std::int64_t now_in_nanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Another program that puts files of its own at `name` in a folder, one after the other
// as fast as it can, from `fresh_count` files made beforehand. Each is put there in one
// step that hands back what the name held (RENAME_EXCHANGE), so that this program never
// destroys a file of its own: any of its files that goes missing was removed or replaced
// by someone else. A file of the run's whose place it took it removes at the end, as a
// rename over it would have.
struct FilesPutAtAName {
    FilesPutAtAName(const TestFolder& folder, const std::string& name, const FileIdentity& runs_file)
        : shared_name(name)
        , runs_identity(runs_file)
    {
        for (int index = 0; index < fresh_count; ++index)
            folder.write(fresh_name(index), content(index));
        descriptor = open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~FilesPutAtAName() { close(descriptor); }

    static std::string fresh_name(int index) { return "other-" + std::to_string(index); }
    static std::string content(int index) { return "another program's file " + std::to_string(index); }

    // Puts each fresh file at the name once, unless `stop` is set first. The first comes
    // `delay` after `take_back_begun`, so that trials meet the take-back at each of its steps.
    void run(
        const std::atomic<std::int64_t>& take_back_begun, std::chrono::nanoseconds delay, const std::atomic<bool>& stop)
    {
        while (take_back_begun == 0)
            std::this_thread::yield();
        while (now_in_nanoseconds() < take_back_begun + delay.count()) { }
        for (int index = 0; index < fresh_count && !stop;) {
            const std::string fresh = fresh_name(index);
            if (renameat2(descriptor, fresh.c_str(), descriptor, shared_name.c_str(), RENAME_EXCHANGE) == 0
                || (errno == ENOENT
                    && renameat2(descriptor, fresh.c_str(), descriptor, shared_name.c_str(), RENAME_NOREPLACE) == 0))
                placed.push_back(index++);
        }
        for (int index = 0; index < fresh_count; ++index)
            remove_if_runs(fresh_name(index));
    }
    void remove_if_runs(const std::string& handed_back) const
    {
        struct stat status;
        if (fstatat(descriptor, handed_back.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0
            && status.st_dev == runs_identity.volume && status.st_ino == runs_identity.index)
            unlinkat(descriptor, handed_back.c_str(), 0);
    }

    static constexpr int fresh_count = 4;
    std::string shared_name;
    FileIdentity runs_identity;
    int descriptor;
    std::vector<int> placed; ///< The fresh files put at the name, in order.
};

// Counts, through inotify, the moves from a hidden name beside `name` back to `name` in
// `folder`. A take-back moves back only a file that is not its own, so each is a file of
// another program that it moved aside.
struct MovesBackWatched {
    MovesBackWatched(const std::string& folder, const std::string& name)
        : descriptor(inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
        , hidden_prefix("." + name + ".")
        , shared_name(name)
    {
        watching = descriptor >= 0 && inotify_add_watch(descriptor, folder.c_str(), IN_MOVED_FROM | IN_MOVED_TO) >= 0;
    }
    ~MovesBackWatched() { close(descriptor); }

    // The moves back since the last call.
    int moves_back()
    {
        int count = 0;
        alignas(inotify_event) char events[16384];
        ssize_t length;
        while ((length = read(descriptor, events, sizeof events)) > 0) {
            for (char* next = events; next < events + length;) {
                const inotify_event* event = reinterpret_cast<const inotify_event*>(next);
                const std::string event_name = event->len > 0 ? event->name : "";
                if ((event->mask & IN_MOVED_FROM) != 0
                    && event_name.compare(0, hidden_prefix.size(), hidden_prefix) == 0)
                    from_hidden_name = event->cookie;
                else if ((event->mask & IN_MOVED_TO) != 0 && event_name == shared_name
                    && event->cookie == from_hidden_name)
                    ++count;
                next += sizeof(inotify_event) + event->len;
            }
        }
        return count;
    }

    int descriptor;
    std::string hidden_prefix;
    std::string shared_name;
    bool watching;
    std::uint32_t from_hidden_name = 0;
};

// A take-back moves whatever its file's name holds aside, to look at it, and back; while
// it does, another program keeps putting files of its own at the name. Neither move may
// replace a file, so each of them is still there afterwards, at the name or, when the
// name was taken again before the move back, under the hidden name; the run's file is
// gone. The race is met only in some trials, and the test counts them: the take-back
// meets another program's file when it moves one back or leaves one aside, and the name
// is taken again between its two moves when it leaves one aside or loses one; trials go
// on until that has happened a few times.
TEST(WriteFile, ATakeBackNeverRemovesOrReplacesAnotherProgramsFile)
{
    const std::string runs_content = "the run's own file";
    const int most_trials = 30000;
    const int retaken_names_wanted = 2;
    // The take-back looks at the name and moves it aside within a few microseconds of
    // its start; the other program's first file comes at each point of that.
    const std::chrono::nanoseconds delay_step { 20 };
    const int delay_steps = 250;
    // A folder in memory, where renames are quick, so that many trials take little time.
    struct stat memory;
    const TestFolder folder(stat("/dev/shm", &memory) == 0 && S_ISDIR(memory.st_mode) ? "/dev/shm" : "/tmp");
    MovesBackWatched watched(folder.path, "out.jpg");
    ASSERT_TRUE(watched.watching) << "inotify tells the moves of the take-back";
    int trials = 0;
    int races_met = 0;
    int retaken_names = 0;
    int moves_back = 0;
    int left_aside = 0;
    std::string lost;
    int runs_files_left = 0;
    for (; trials < most_trials && retaken_names < retaken_names_wanted; ++trials) {
        for (const std::string& name : folder.names())
            unlink((folder.path + "/" + name).c_str());
        OutputFolder output;
        ASSERT_TRUE(open_output_folder(nullptr, folder.path.c_str(), output));
        // As in a folder that makes no unnamed files, where the image's file is created
        // under its name and so has a name to be taken back.
        output.new_files = NewFiles::exclusive;
        OutputFile file;
        ASSERT_TRUE(create_output_file(output, "out.jpg", OutputUse::new_name, file));
        ASSERT_EQ(write(file.descriptor, runs_content.data(), runs_content.size()),
            static_cast<ssize_t>(runs_content.size()));
        FilesPutAtAName other(folder, "out.jpg", file.identity);
        watched.moves_back();
        std::atomic<std::int64_t> take_back_begun { 0 };
        std::atomic<bool> stop { false };
        const std::chrono::nanoseconds delay = delay_step * (trials % delay_steps);
        std::thread other_program([&] { other.run(take_back_begun, delay, stop); });

        take_back_begun = now_in_nanoseconds();
        discard_output_file(output, file);
        stop = true;
        other_program.join();

        const int moved_back_here = watched.moves_back();
        bool left_aside_here = false;
        std::vector<std::string> contents;
        for (const auto& [name, content] : folder.contents()) {
            contents.push_back(content);
            left_aside_here = left_aside_here || (name.compare(0, 9, ".out.jpg.") == 0 && content != runs_content);
            runs_files_left += content == runs_content ? 1 : 0;
        }
        bool lost_here = false;
        for (const int index : other.placed) {
            if (std::count(contents.begin(), contents.end(), FilesPutAtAName::content(index)) != 1) {
                lost += " " + FilesPutAtAName::fresh_name(index) + " (trial " + std::to_string(trials) + ")";
                lost_here = true;
            }
        }
        moves_back += moved_back_here;
        left_aside += left_aside_here ? 1 : 0;
        races_met += moved_back_here > 0 || left_aside_here || lost_here ? 1 : 0;
        retaken_names += left_aside_here || lost_here ? 1 : 0;
    }

    std::printf("[   INFO   ] a take-back met another program's file in %d of %d trials: moved it back %d times, "
                "left it under the hidden name %d times; the name was taken again between its moves in %d trials\n",
        races_met, trials, moves_back, left_aside, retaken_names);
    EXPECT_EQ(lost, "") << "files of the other program that were put at the name and are gone";
    EXPECT_EQ(runs_files_left, 0) << "the run's own file is gone after each take-back";
    // Where the timing never lets the other program in between the two moves (a slow
    // build under the sanitizers), the test has not tried what it is for, and says so.
    if (retaken_names == 0)
        GTEST_SKIP() << "the name was never taken again between the moves of a take-back in " << trials << " trials";
}

} // namespace
