#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "write_file.h"

namespace {

void ignore_alarm(int) { }

// While it lives, SIGALRM interrupts the calls of this thread every `period`
// microseconds, without restarting them: each write that has not begun fails with
// EINTR, and each one that has begun returns what it has written so far.
struct InterruptingTimer {
    explicit InterruptingTimer(long period)
    {
        struct sigaction action = {};
        action.sa_handler = ignore_alarm;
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
    // file before the writer comes, and gives up when no byte comes for a while.
    std::string received;
    std::atomic<bool> reader_ready { false };
    std::thread reader([&] {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
        const int descriptor = open(fifo.c_str(), O_RDWR);
        reader_ready = true;
        char chunk[16384];
        pollfd readable { descriptor, POLLIN, 0 };
        while (received.size() < image.size() && poll(&readable, 1, 2000) == 1) {
            const ssize_t count = read(descriptor, chunk, sizeof chunk);
            if (count <= 0)
                break;
            received.append(chunk, static_cast<std::size_t>(count));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        close(descriptor);
    });
    while (!reader_ready)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::int32_t result;
    NamesFolder names;
    {
        const InterruptingTimer timer(300);
        result = write_file(fifo.c_str(), reinterpret_cast<const unsigned char*>(image.data()),
            static_cast<std::int32_t>(image.size()), input, names);
    }
    close_names_folder(names);
    reader.join();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(received.size(), image.size());
    EXPECT_TRUE(received == image) << "every byte once, in order";
    unlink(fifo.c_str());
    rmdir(folder);
}

} // namespace
