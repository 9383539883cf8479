#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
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
    /// Or send it to this open descriptor (a pipe; on Windows a C runtime descriptor).
    int standard_output_descriptor = -1;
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

/// How long a test waits for an event that must come (a run that reaches a point, a pipe
/// that fills, a signal that is taken): a minute, which only a hang meets, however loaded
/// the machine or slow the emulator. It is also the time limit of a run that an interrupt
/// should end while it waits for something that never comes.
constexpr unsigned hang_seconds = 60;

/// Waits until `condition` holds, at most `hang_seconds`. Returns whether it held.
template <typename Condition> bool eventually(Condition condition)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(hang_seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

/// A pipe for a run's standard output that the test reads only once it lets go: the run
/// waits on its console, where it is in its work, once the console's buffer of 1 MiB and
/// the pipe are full, which `console_filler` makes happen before the image that it is
/// put in front of.
class HeldConsole {
public:
    HeldConsole();
    ~HeldConsole();
    HeldConsole(const HeldConsole&) = delete;
    HeldConsole& operator=(const HeldConsole&) = delete;

    /// Start the program in `folder` as `ScratchFolder::start` does, writing to this console.
    StartedRun start(const ScratchFolder& folder, const std::vector<std::string>& words, RunOptions options = {});
    /// Waits until the run has filled the console and waits to write more; whether it did.
    bool wait_until_full() const;
    /// Reads the console to its end, so that the run goes on to its end; what it printed,
    /// read back as `RunResult::standard_output` is.
    std::string let_go();

private:
#if defined(_WIN32)
    void* read_end_; ///< The pipe's handle for reading.
#else
    int read_end_;
#endif
    int write_end_; ///< The descriptor of the pipe's other end, until a run has it.
};

/// Cut-off starts of images, each of which the program warns about, as many as it takes to
/// fill a held console before the image that follows them; `console_filler_warnings` of them.
std::string console_filler();
inline constexpr int console_filler_warnings = 30000;

/// Why runs of the program here cannot be given an address-space limit, or "" when they can.
std::string address_space_limit_unavailable();

/// The least limit of address space, a whole number of `step` bytes from `least` to
/// `most`, under which `succeeds` (a run under that limit) succeeds, where every larger
/// limit succeeds too.
std::uint64_t least_address_space(
    std::uint64_t step, std::uint64_t least, std::uint64_t most, const std::function<bool(std::uint64_t)>& succeeds);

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

/// Whether `descriptor` has bytes to read within `hang_seconds`.
bool readable(int descriptor);

/// Whether the pipe that `read_end` reads holds as much as it can: a writer of more waits.
bool pipe_full(int read_end);

/// The bytes that the pipe of `read_end` holds now.
std::size_t bytes_held(int read_end);

/// Everything that is in the pipe of `read_end` now, or, once `stop_waiting` made it
/// block, until its writers are gone.
std::string drain(int read_end);

/// Make reads of `descriptor` wait for bytes.
void stop_waiting(int descriptor);

/// Whether the process `process` has the file `path` open.
bool has_open(pid_t process, const std::string& path);

/// How many files of `length` bytes the process `process` has open: the images that it
/// has written into files of their own and not yet closed.
int open_files_of_length(pid_t process, std::size_t length);

/// Stop the process `process` with SIGSTOP and wait until every thread of it has
/// stopped, so that none is inside a call any more. Returns whether they all did.
bool stop_every_thread(pid_t process);

/// Whether the process `process` has dealt with `signal_number`: no thread of it still
/// has the signal pending without blocking it. An ignored signal is dropped when it is
/// sent, a caught one is pending until a thread takes it, and a blocked one stays
/// pending for good.
bool signal_settled(pid_t process, int signal_number);

/// The run's watcher of interrupts, held by the test once it has taken an interrupt and
/// recorded it for the run. A run that has not reached its next look for an interrupt
/// within a second is ended by its watcher, mid-image; a test that lets a held run go on
/// after the signal cannot promise to do it within that second on a loaded machine, so
/// the watcher is traced and kept at the entry of that timed wait meanwhile. Where the
/// test cannot trace it (under an emulator, or where tracing is not allowed), `failure()`
/// says why.
class HeldWatcher {
public:
    /// Sends the interrupt `signal_number` to the run `process` and returns once its
    /// watcher has recorded it and is held.
    HeldWatcher(pid_t process, int signal_number);
    ~HeldWatcher();
    HeldWatcher(const HeldWatcher&) = delete;
    HeldWatcher& operator=(const HeldWatcher&) = delete;

    /// Why the watcher is not held, or "" when it is.
    const std::string& failure() const { return failure_; }
    /// Waits until the run releases its watcher, its last step before it ends by the
    /// interrupt, and lets the watcher go; whether the release came.
    bool wait_for_the_release();

private:
    std::string thread_folder() const;
    void let_watcher_go();

    pid_t process_;
    pid_t watcher_ = 0; ///< The watcher's thread while the test traces it, else 0.
    std::string failure_;
};

/// Why the test cannot hold a run's watcher here, or "" when it can.
std::string held_watcher_unavailable();

/// Words before the program's that trace it with strace (`strace -f -qq`), `arguments`
/// after strace's own.
std::vector<std::string> traced_by(const std::vector<std::string>& arguments);

/// Whether strace can stop a program at a system call here.
bool strace_can_stop();

/// The lines of the strace -f output `trace`, each call on one line: a call that another
/// thread's call cut short ("PID call(arguments <unfinished ...>") is joined with where it
/// resumes ("PID <... call resumed>arguments) = result").
std::vector<std::string> whole_calls(const std::string& trace);

/// The names in `folder` once a FUSE file system has let go of the files that were still
/// open when their names went: it keeps each under a ".fuse_hidden" name of its own until
/// then, and removes it a moment after the close. Waits for those names to go, at most
/// `hang_seconds`, which only a file system that keeps them for good meets.
std::vector<std::string> settled_listing(const std::string& folder);

/// A FIFO made at `path` and held open by the test for reading, so that a run can open
/// it to write an image into it; once its pipe is full the run waits, at that image,
/// until the test lets go. Removed with the folder.
class HeldFifo {
public:
    explicit HeldFifo(const std::string& path);
    ~HeldFifo();
    HeldFifo(const HeldFifo&) = delete;
    HeldFifo& operator=(const HeldFifo&) = delete;

    /// Waits until a run has filled the pipe and so waits for the test; whether it did.
    bool wait_until_full() const
    {
        return eventually([this] { return pipe_full(descriptor_); });
    }
    /// The bytes that a run has written into the FIFO and the test not yet read.
    std::size_t bytes_written() const { return bytes_held(descriptor_); }
    /// Reads everything, until the writer closes the FIFO (or none has it open), so that
    /// the run goes on; what was read.
    std::string let_go();
    /// The test's end of the FIFO, which does not wait for bytes until `let_go`.
    int descriptor() const { return descriptor_; }

private:
    int descriptor_;
};

/// The process that the run `traced`, a tracer with the program as its one child,
/// started; 0 while it has none.
pid_t traced_program(const StartedRun& traced);

/// Whether the test runs as root, which loop devices, mounts and control groups need.
bool is_root();

/// Run `command` with /bin/sh; whether it succeeded. What it prints, standard error
/// included, goes to `output`, or nowhere when that is null.
bool shell(const std::string& command, std::string* output = nullptr);

/// `text` as one word of the shell, whatever it holds.
std::string shell_word(const std::string& text);

/// Why the DFXML report at `path` is not valid against the schema of every version of
/// the format it must pass (the newest, and the one it declares), or "" when it is. Where
/// the build found no schema, whether it is well-formed XML.
std::string report_validation_failure(const std::string& path);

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
    /// Whether the kernel looks for partitions on a loop device.
    enum class Partitions { ignored, scanned };
    /// Attach the file `name` from byte `offset` on to a free loop device, which goes
    /// once neither the test nor anything made on it holds it any more; the device's
    /// path, or "".
    std::string attach(const std::string& name, Partitions partitions = Partitions::ignored, std::uint64_t offset = 0);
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
    std::vector<int> held_devices_; ///< The loop devices attached, held open until the storage goes.
    std::string failure_;
};

/// A file system of `type` mounted on the new folder `name` of `folder` for as long as it
/// lives: "tmpfs" of `bytes`; "ext4", "xfs" or "btrfs" made in a sparse image file and
/// mounted through a loop device; or "fuse2fs", ext4 in an image file served through
/// FUSE, which makes no unnamed files, so that the images are created exclusively under
/// their names or beside the file they replace. `skip_reason` says why it cannot be had.
struct TestFileSystem {
    TestFileSystem(const ScratchFolder& folder, const std::string& type, std::size_t bytes = std::size_t { 512 } << 20,
        const std::string& name = "mounted");
    Storage storage;
    std::string mount_point;
    std::string skip_reason;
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
inline const std::string cannot_read = "Chyba: nelze nacist data\n";
inline const std::string no_size = "Chyba: nelze zjistit velikost souboru\n";
inline const std::string would_overwrite_input = "Chyba: vystupni soubor by prepsal vstupni soubor\n";
inline const std::string no_next_name = "Chyba: nelze generovat dalsi jmeno souboru\n";
