#pragma once

#include <sys/resource.h>

#include <string>
#include <vector>

// Runs the built program the way a user would, each test in a folder of its own, and
// reads back what it printed and what it left behind.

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
    rlim_t address_space_limit = RLIM_INFINITY; ///< Bytes of address space the program may use.
    std::string standard_output_path; ///< Send standard output here instead of capturing it.
};

/// A fresh, empty folder under the system's temporary folder, removed with all it holds
/// when the test ends.
class ScratchFolder {
public:
    ScratchFolder();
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

private:
    std::string root_;
    std::string work_;
};

/// The names in `folder`, sorted, without "." and "..".
std::vector<std::string> list_folder(const std::string& folder);

/// The whole content of the file `path`.
std::string read_file(const std::string& path);

/// Create or replace the file `path` with `content`.
void write_bytes(const std::string& path, const std::string& content);

/// Bytes given as hexadecimal pairs separated by spaces, such as "FF D8 FF".
std::string bytes(const std::string& hex);

/// What the program prints before anything else on the extraction and error paths.
std::string banner();

/// The parameter table showing `fic` and `foc`.
std::string parameter_table(const std::string& fic, const std::string& foc);

/// What the extraction path prints before the extraction's own lines.
std::string extraction_header(const std::string& fic, const std::string& foc);

/// The summary that ends every extraction.
std::string summary(int image_count);
