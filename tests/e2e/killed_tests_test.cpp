// A test that is killed mid-way (by ctest's timeout, by kill -9) leaves no mount, no
// loop device and no process behind: the test program runs in namespaces of its own,
// which the kernel takes down with it, and attaches its loop devices so that they go
// once nothing holds them. The test program is started anew on a test that mounts, and
// killed once its mount is there.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "run_karvel.h"

namespace {

// One mount as /proc/PID/mountinfo shows it.
struct Mount {
    std::string mount_point;
    std::string type;
    std::string source;
};

// The mounts that the process `process` sees.
std::vector<Mount> mounts_of(pid_t process)
{
    std::vector<Mount> mounts;
    std::istringstream lines(read_file("/proc/" + std::to_string(process) + "/mountinfo"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string field;
        Mount mount;
        for (int index = 0; fields >> field && field != "-"; ++index)
            mount.mount_point = index == 4 ? field : mount.mount_point;
        fields >> mount.type >> mount.source;
        mounts.push_back(mount);
    }
    return mounts;
}

// The mount of a test's scratch folder, of a type that starts with `type`, that
// `process` sees and this test does not; an empty one while there is none.
Mount scratch_mount(pid_t process, const std::string& type)
{
    const std::string own = read_file("/proc/self/mountinfo");
    for (const Mount& mount : mounts_of(process)) {
        if (mount.mount_point.find("/karvel-test-") != std::string::npos
            && mount.type.compare(0, type.size(), type) == 0
            && own.find(" " + mount.mount_point + " ") == std::string::npos)
            return mount;
    }
    return {};
}

// What the link `link` in /proc leads to, or "" once it leads nowhere.
std::string link_target(const std::string& link)
{
    char target[4096];
    const ssize_t length = readlink(link.c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "";
}

// Whether any process is still in the process namespace `process_namespace`.
bool namespace_has_processes(const std::string& process_namespace)
{
    for (const std::string& entry : list_folder("/proc")) {
        if (entry.find_first_not_of("0123456789") == std::string::npos
            && link_target("/proc/" + entry + "/ns/pid") == process_namespace)
            return true;
    }
    return false;
}

// The file that the loop device `device` ("/dev/loop3") reads, by the path it was
// attached with, or "" when it reads none.
std::string backing_file(const std::string& device)
{
    const std::string block = device.substr(device.rfind('/') + 1);
    return first_line_of("cat /sys/block/" + block + "/loop/backing_file");
}

// Whether the loop device `device` reads the file `file`, known by its numbers: its path
// may read otherwise once the mount it was reached through is gone.
bool reads(const std::string& device, const struct stat& file)
{
    const int opened = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    loop_info64 status {};
    const bool attached = opened >= 0 && ioctl(opened, LOOP_GET_STATUS64, &status) == 0;
    if (opened >= 0)
        close(opened);
    return attached && status.lo_inode == file.st_ino && status.lo_device == file.st_dev;
}

// Starts this test program on the test `test` alone, printing nowhere.
pid_t start_test_program(const std::string& test)
{
    const std::string program = link_target("/proc/self/exe");
    const std::string filter = "--gtest_filter=" + test;
    const pid_t started = fork();
    if (started == 0) {
        const int nowhere = open("/dev/null", O_RDWR);
        dup2(nowhere, 1);
        dup2(nowhere, 2);
        execl(program.c_str(), program.c_str(), filter.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return started;
}

TEST(KilledTests, LeaveNoMountNorLoopDeviceNorProcess)
{
    if (!is_root())
        GTEST_SKIP() << "mounting needs root";
    if (getpid() != 1)
        GTEST_SKIP() << "the test program could not have namespaces of its own here";
    struct Case {
        const char* what;
        const char* test;
        const char* mount_type;
    };
    const Case cases[] = {
        { "ext4 through a loop device", "FileSystems/SuddenDeath.LeavesOnlyWholeImagesUnderTheirNames/ext4", "ext4" },
        { "fuse2fs", "WholeImages.AnInterruptTakesEffectBetweenWholeImages", "fuse" },
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.what);
        const pid_t killed = start_test_program(row.test);
        ASSERT_GT(killed, 0);
        // The test proper is the started program's one child, the first process of its
        // namespace, started once the mounts of that namespace are its own.
        pid_t test_proper = 0;
        Mount mounted;
        const bool seen = eventually([&] {
            test_proper = std::atoi(
                read_file("/proc/" + std::to_string(killed) + "/task/" + std::to_string(killed) + "/children").c_str());
            mounted = test_proper > 0 ? scratch_mount(killed, row.mount_type) : Mount {};
            return !mounted.mount_point.empty();
        });
        const std::string process_namespace = link_target("/proc/" + std::to_string(test_proper) + "/ns/pid");
        const std::string loop_file = mounted.type == "ext4" ? backing_file(mounted.source) : "";
        struct stat image { };
        const bool image_known = !loop_file.empty() && stat(loop_file.c_str(), &image) == 0;
        std::cout << row.what << ": killed with " << mounted.type << " from " << mounted.source << " on "
                  << mounted.mount_point << "\n";
        kill(killed, SIGKILL);
        waitpid(killed, nullptr, 0);
        ASSERT_TRUE(seen) << "the test program never mounted " << row.mount_type;
        ASSERT_NE(process_namespace, "") << "the test program ran in no namespace of its own";
        ASSERT_TRUE(mounted.type != "ext4" || image_known) << mounted.source << " reads no file";

        // The test proper, whose parent is gone, is this test's to reap: this test is the
        // first process of its own namespace.
        EXPECT_TRUE(eventually([&] { return waitpid(test_proper, nullptr, WNOHANG) == test_proper; }))
            << "the test proper is left";
        EXPECT_TRUE(eventually([&] { return !namespace_has_processes(process_namespace); }))
            << "a process of the killed test is left";
        EXPECT_TRUE(eventually([&] { return !image_known || !reads(mounted.source, image); }))
            << mounted.source << " still reads " << loop_file;
        EXPECT_EQ(read_file("/proc/self/mountinfo").find(" " + mounted.mount_point + " "), std::string::npos)
            << "the mount reached the test's namespace";
        // The killed test's scratch folder is left; the mount was made in it.
        const std::size_t folder_end = mounted.mount_point.find('/', mounted.mount_point.find("/karvel-test-") + 1);
        shell("rm -rf " + shell_word(mounted.mount_point.substr(0, folder_end)));
    }
}

} // namespace
