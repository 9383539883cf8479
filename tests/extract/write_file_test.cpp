#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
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
    FileName current = "";
    const std::int32_t image_count = 0;
    OutputNames names { current, image_count, "", NameSequence::open, false, input };
    StagedFile staged;
    int alarms_while_writing = 0;
    {
        const InterruptingTimer timer(300);
        alarms_arrived = 0;
        ImageSave save { names, names.folder, [] { return false; }, staged };
        result = write_file(fifo.c_str(), reinterpret_cast<const unsigned char*>(image.data()),
            static_cast<std::int32_t>(image.size()), save);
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
    bool named;
    int error; ///< The errno of a naming that failed.
    Contents expected_contents;
};

const std::string commit_image = "the image";
const std::string commit_input = "the input";

// Stages an image for out.jpg, in a folder that holds the input in.bin, once
// `before_the_stage` has put there what the name holds, and looks at the name; lets
// another program do `before_the_commit`, and names the staged file: it is given the
// name that held nothing, or put in the place of the file that the look found. Then
// checks the outcome, everything the folder holds and that no file stays open. With
// `unnamed` false the folder is used as one that makes no unnamed files.
void check_commit(const CommitCase& commit_case, bool unnamed)
{
    SCOPED_TRACE(std::string(commit_case.what) + (unnamed ? ", unnamed file" : ", hidden file"));
    const TestFolder folder;
    folder.write("in.bin", commit_input);
    if (commit_case.before_the_stage)
        commit_case.before_the_stage(folder);
    const Contents before_the_stage = folder.contents();
    const std::size_t open_before = open_descriptors();
    bool named;
    int error = 0;
    {
        OutputFolder output;
        ASSERT_TRUE(open_output_folder(nullptr, folder.path.c_str(), output));
        learn_new_files(output);
        if (!unnamed)
            output.new_files = NewFiles::exclusive;
        StagedFile staged;
        ASSERT_TRUE(staged.create(output, "out.jpg"));
        ASSERT_TRUE(staged.write(reinterpret_cast<const unsigned char*>(commit_image.data()),
            static_cast<std::int32_t>(commit_image.size())));
        FileFacts looked_at;
        const bool absent = !examine_in_folder(output, "out.jpg", looked_at);
        if (unnamed && staged.is_unnamed()) {
            EXPECT_EQ(folder.contents(), before_the_stage) << "the image has no name yet";
        }
        commit_case.before_the_commit(folder);
        named = absent ? staged.commit(output, "out.jpg") : staged.replace(output, "out.jpg", looked_at.identity);
        error = named ? 0 : errno;
    }

    EXPECT_EQ(named, commit_case.named);
    EXPECT_EQ(error, commit_case.error);
    EXPECT_EQ(folder.contents(), commit_case.expected_contents) << "nothing else is left, no hidden file";
    EXPECT_EQ(open_descriptors(), open_before) << "the image's file is closed";
}

// The naming never replaces a file but the one that the look found: what another
// program did to the name meanwhile is kept, and the staged file is not named.
TEST(WriteFile, TheNamingKeepsWhatTheNameCameToHold)
{
    const auto nothing = [](const TestFolder&) {};
    const auto old_file = [](const TestFolder& folder) { folder.write("out.jpg", "old"); };
    const std::string& image = commit_image;
    const std::string& input = commit_input;
    const std::vector<CommitCase> cases = {
        { "a free name", nothing, nothing, true, 0, { { "in.bin", input }, { "out.jpg", image } } },
        { "an old file", old_file, nothing, true, 0, { { "in.bin", input }, { "out.jpg", image } } },
        { "a free name taken meanwhile", nothing,
            [](const TestFolder& folder) { folder.write("out.jpg", "another's"); }, false, EEXIST,
            { { "in.bin", input }, { "out.jpg", "another's" } } },
        { "a symbolic link put at a free name meanwhile", nothing,
            [](const TestFolder& folder) {
                ASSERT_EQ(symlink("elsewhere.jpg", (folder.path + "/out.jpg").c_str()), 0);
            },
            false, EEXIST, { { "in.bin", input }, { "out.jpg", "" } } },
        { "the input linked at a free name meanwhile", nothing,
            [](const TestFolder& folder) {
                ASSERT_EQ(link((folder.path + "/in.bin").c_str(), (folder.path + "/out.jpg").c_str()), 0);
            },
            false, EEXIST, { { "in.bin", input }, { "out.jpg", input } } },
        { "an old file replaced meanwhile", old_file,
            [](const TestFolder& folder) {
                folder.write("new.jpg", "another's");
                std::rename((folder.path + "/new.jpg").c_str(), (folder.path + "/out.jpg").c_str());
            },
            false, EEXIST, { { "in.bin", input }, { "out.jpg", "another's" } } },
        { "an old file removed meanwhile", old_file,
            [](const TestFolder& folder) { unlink((folder.path + "/out.jpg").c_str()); }, false, ENOENT,
            { { "in.bin", input } } },
        { "an old file that came to be the input meanwhile", old_file,
            [](const TestFolder& folder) {
                unlink((folder.path + "/out.jpg").c_str());
                ASSERT_EQ(link((folder.path + "/in.bin").c_str(), (folder.path + "/out.jpg").c_str()), 0);
            },
            false, EEXIST, { { "in.bin", input }, { "out.jpg", input } } },
    };
    for (const bool unnamed : { true, false }) {
        for (const CommitCase& commit_case : cases)
            check_commit(commit_case, unnamed);
    }
}

// A staged file destroyed unnamed leaves the folder as it was, whether the name was free
// or held a file, and holds no file open.
TEST(WriteFile, AStagedFileNeverNamedLeavesNothing)
{
    for (const bool unnamed : { true, false }) {
        for (const bool old_file : { false, true }) {
            SCOPED_TRACE(std::string(old_file ? "an old file" : "a free name") + (unnamed ? ", unnamed" : ", hidden"));
            const TestFolder folder;
            if (old_file)
                folder.write("out.jpg", "old");
            const Contents before = folder.contents();
            const std::size_t open_before = open_descriptors();
            const std::string image = "the image";
            {
                OutputFolder output;
                ASSERT_TRUE(open_output_folder(nullptr, folder.path.c_str(), output));
                learn_new_files(output);
                if (!unnamed)
                    output.new_files = NewFiles::exclusive;
                StagedFile staged;
                ASSERT_TRUE(staged.create(output, "out.jpg"));
                ASSERT_TRUE(staged.write(
                    reinterpret_cast<const unsigned char*>(image.data()), static_cast<std::int32_t>(image.size())));
                StagedFile moved = std::move(staged);
                EXPECT_FALSE(staged.holds_file());
                EXPECT_TRUE(moved.holds_file());
            }

            EXPECT_EQ(folder.contents(), before);
            EXPECT_EQ(open_descriptors(), open_before) << "the image's file is let go";
        }
    }
}

} // namespace
