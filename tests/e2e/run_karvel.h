#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Runs the built program the way a user would, each test in a folder of its own, and
// reads back what it printed and what it left behind. Where the program is built for
// another system, it runs through the same emulator as the tests. Standard output is
// read back with each of the platform's line ends ("\r\n" on Windows) as "\n"; a line
// end that is not the platform's shows as "<LF>\n", so that no comparison passes over it.

/// What one run of the program printed and how it ended.
struct RunResult {
    std::string standard_output;
    std::string standard_error;
    /// The exit status, or minus the signal number that ended the run (-SIGALRM for a run
    /// that went on past its time limit).
    int exit_status;
};

/// How a run differs from an ordinary one.
struct RunOptions {
    std::uint64_t address_space_limit = 0; ///< Bytes of address space the program may use; 0: no limit.
    std::string standard_output_path; ///< Send standard output here instead of capturing it.
    int standard_output_descriptor = -1; ///< Or send it to this open descriptor (a pipe).
    /// Processors the program may run on (and so its workers); 0 leaves it to the
    /// environment variable KARVEL_TEST_CPUS, and without that to the test's own.
    int cpu_limit = 0;
    // Only where the system has them (POSIX):
    std::uint64_t file_size_limit = 0; ///< Bytes a file of the program may reach (RLIMIT_FSIZE); 0: no limit.
    int ignored_signal = 0; ///< A signal the program starts with ignored, as under nohup; 0: none.
    int blocked_signal = 0; ///< A signal the program starts with blocked; 0: none.
    std::string control_group; ///< The folder of a control group to run the program in; "": the test's own.
    unsigned time_limit_seconds = 0; ///< After this the run is ended (POSIX: by SIGALRM); 0: a minute.
    /// Run the program in a mount namespace of its own from which /sys is detached, as a
    /// container may show the system (Linux, as root); false: in the test's own.
    bool without_sys = false;
    /// Words that run the program, placed before its name, such as a tracer ("strace",
    /// "-o", FILE); a bare first word is looked up in PATH. Empty: the program runs itself.
    std::vector<std::string> wrapper;
};

/// A run that has been started and not yet waited for.
struct StartedRun {
#if defined(_WIN32)
    void* process; ///< The process's handle.
#else
    pid_t process;
#endif
    std::string output_path; ///< Where its standard output goes; "" when not captured.
    std::string error_path;
};

/// A fresh, empty folder under `parent` (by default the system's temporary folder),
/// removed with all it holds when the test ends.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& parent = "");
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    /// The folder that the program runs in.
    const std::string& work() const { return work_; }
    /// `name` inside the work folder.
    std::string path(const std::string& name) const { return work_ + "/" + name; }

    /// Run the program inside the work folder with `words` after its name, with no umask
    /// and a time limit.
    RunResult run(const std::vector<std::string>& words, const RunOptions& options = {}) const;

    /// Start the program as `run` does, without waiting for it. A second run started
    /// while one is going on writes its captured output to files of its own. On Windows
    /// the program shares a console of the test's own, so that `press_ctrl_c` reaches it.
    StartedRun start(const std::vector<std::string>& words, const RunOptions& options = {}) const;

    /// Wait for `started` to end and read back what it printed.
    static RunResult finish(const StartedRun& started);

private:
    std::string root_;
    std::string work_;
    mutable int started_runs_ = 0;
};

/// Why runs of the program here cannot be given an address-space limit, or "" when they can.
std::string address_space_limit_unavailable();

#if defined(_WIN32)
/// Press Ctrl-C on the console that the started runs share; the test itself ignores it.
void press_ctrl_c();
#else
/// The bytes that the process `process` has handed to write calls so far, or 0 when that
/// cannot be learnt.
long long bytes_written_by(pid_t process);

/// How many processors each run of the program gets (and so its workers): those of
/// KARVEL_TEST_CPUS where it is set, else all of the test's own.
int run_cpus();

/// Whether the run `process` has ended, without waiting for it (nor reaping it).
bool has_ended(pid_t process);

/// Whether the test runs as root, which loop devices, mounts and control groups need.
bool is_root();

/// Run `command` with /bin/sh; whether it succeeded. What it prints, standard error
/// included, goes to `output`, or nowhere when that is null.
bool shell(const std::string& command, std::string* output = nullptr);

/// The first line that `command` prints on standard output, or "" when it fails.
std::string first_line_of(const std::string& command);

/// A folder in memory (tmpfs) where the machine has one (/dev/shm), else "" (the
/// system's temporary folder): files there are written fast, and sparse files cost
/// neither disk nor time.
std::string memory_folder();

/// Loop devices and file systems made for a test in the folder of a ScratchFolder, and
/// taken down, last made first, when it goes: image files, the loop devices they are
/// attached to, file systems made in them and mounted on folders. Each step says
/// whether it worked; the first that failed is kept, with what it printed, as
/// `failure()`, so that a test can skip with the reason.
class Storage {
public:
    explicit Storage(const ScratchFolder& folder);
    ~Storage();
    Storage(const Storage&) = delete;
    Storage& operator=(const Storage&) = delete;

    const ScratchFolder& folder() const { return folder_; }
    /// `name` inside the folder.
    std::string path(const std::string& name) const { return folder_.path(name); }
    /// What the first step that failed was and printed, or "".
    const std::string& failure() const { return failure_; }

    /// Run the shell command `command`.
    bool step(const std::string& command);
    /// Record the outcome `result` (0 on success) of the system call `what`.
    bool call(int result, const std::string& what);
    /// Run `command`, and `undo` when the storage is taken down.
    bool run(const std::string& command, const std::string& undo);
    /// Make the folder `name`.
    bool folder_at(const std::string& name);
    /// Make the sparse image file `name` of `mebibytes`.
    bool sparse_file(const std::string& name, int mebibytes);
    /// Attach the file `name` to a free loop device with `options` ("--partscan");
    /// the device's path, or "".
    std::string attach(const std::string& name, const std::string& options = "");
    /// Mount `source` on the new folder `name` with `options` ("-t tmpfs -o size=1m").
    /// ext2 and ext4 are mounted without the background zeroing of their inode tables,
    /// which writes into them at a moment of its own.
    bool mount(const std::string& options, const std::string& source, const std::string& name);
    /// The folders mounted so far, first mounted first.
    const std::vector<std::string>& mounts() const { return mounts_; }

protected:
    /// Keep `failure` as the reason, unless an earlier step failed.
    void failed(const std::string& failure);

private:
    const ScratchFolder& folder_;
    std::vector<std::string> undo_;
    std::vector<std::string> mounts_;
    std::string failure_;
};
#endif

/// Each file in the work folder of `folder` but those of `kept` is the image of `images`
/// that its name counts to (out000.jpg the first), whole: no part of an image, no
/// temporary file.
void expect_only_whole_images(
    const ScratchFolder& folder, const std::vector<std::string>& images, const std::vector<std::string>& kept);

/// Create the folder `path`, for its owner alone where the system has permissions.
void make_folder(const std::string& path);

/// Give the existing file `target` the further name `link`.
void make_hard_link(const std::string& target, const std::string& link);

/// The names in `folder`, sorted, without "." and "..".
std::vector<std::string> list_folder(const std::string& folder);

/// The whole content of the file `path`.
std::string read_file(const std::string& path);

/// Create or replace the file `path` with `content`.
void write_bytes(const std::string& path, const std::string& content);

/// Bytes given as hexadecimal pairs separated by spaces, such as "FF D8 FF".
std::string bytes(const std::string& hex);

/// An image of `length` bytes whose filling is `tag`, so that images of one test differ.
std::string image_of(std::size_t length, char tag);

/// The `images` one after the other, as an input holds them.
std::string concatenated(const std::vector<std::string>& images);

/// What the program prints before anything else on the extraction and error paths.
std::string banner();

/// The parameter table showing `fic` and `foc`.
std::string parameter_table(const std::string& fic, const std::string& foc);

/// What the extraction path prints before the extraction's own lines.
std::string extraction_header(const std::string& fic, const std::string& foc);

/// The summary that ends every extraction.
std::string summary(int image_count);

/// The line that tells the input's size, before the images.
template <typename Size> std::string size_line(Size size)
{
    return "Velikost souboru: " + std::to_string(size) + " bytu\n";
}

// The program's own lines that the tests expect, each with its newline.
inline const std::string fragment_warning = "Varovani: nalezen fragment JPEG bez paticky\n";
inline const std::string cannot_open = "Chyba: soubor nelze otevrit\n";
inline const std::string cannot_write = "Chyba: nelze zapsat data\n";
inline const std::string no_size = "Chyba: nelze zjistit velikost souboru\n";
inline const std::string would_overwrite_input = "Chyba: vystupni soubor by prepsal vstupni soubor\n";
inline const std::string no_next_name = "Chyba: nelze generovat dalsi jmeno souboru\n";
