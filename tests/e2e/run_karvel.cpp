/*
 * Starts the program under test in a child process and hands back what it printed and how it
 * ended, using POSIX calls. A scratch folder owns a fresh temporary root holding the work folder,
 * and each run forks, lets the child redirect its streams and exec the program, then waits and
 * reads the captured files. The file helpers prepare inputs and inspect what is left, while the
 * text builders give the exact output that tests compare against. Failures in the test process
 * become exceptions; failures in the child become exit status 127.
 */
#include "run_karvel.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace {

// Far above what any run of the suite takes, even under the sanitizers.
constexpr unsigned run_time_limit_seconds = 60;

// Reads errno, so no call that may change it should come between the failed call and this one.
void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Ignores every failure, because the destructor of ScratchFolder calls it and must not throw. A
// path that cannot be opened as a folder is unlinked as a file.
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
        // lstat does not follow symbolic links, so a link to a folder is itself unlinked and
        // nothing outside the tree is deleted.
        if (lstat(child.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            remove_tree(child);
        else
            unlink(child.c_str());
    }
    closedir(folder);
    // rmdir takes only an empty folder, hence the children go first.
    rmdir(path.c_str());
}

// Runs in the forked child and never returns. Failures leave through _exit, which neither flushes
// stdio buffers copied from the parent nor runs its exit handlers.
[[noreturn]] void run_child(const std::vector<std::string>& words, const std::string& work,
    const std::string& output_path, const std::string& error_path, const RunOptions& options)
{
    // The pointers borrow from words, which must outlive the exec; execv also needs the closing
    // null.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(KARVEL_PROGRAM));
    for (const std::string& word : words)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    // Opened before chdir, so a relative output path is resolved against the test's own folder,
    // not the work folder.
    const int output = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int error = open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int input = open("/dev/null", O_RDONLY);
    if (output < 0 || error < 0 || input < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(error, 2) < 0
        || chdir(work.c_str()) != 0)
        _exit(127);
    const rlimit limit { options.address_space_limit, options.address_space_limit };
    if (options.address_space_limit != RLIM_INFINITY && setrlimit(RLIMIT_AS, &limit) != 0)
        _exit(127);
    // With no mask the modes of the files the program creates reach the disk as it asks
    // for them, so a check of those modes means the same under any caller's umask.
    umask(0);
    // The alarm survives the exec: a program that hangs is ended by it and the test
    // fails on its exit status instead of blocking the suite.
    signal(SIGALRM, SIG_DFL);
    alarm(run_time_limit_seconds);
    execv(argv[0], argv.data());
    _exit(127);
}

} // namespace

ScratchFolder::ScratchFolder()
{
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern = std::string(temporary != nullptr ? temporary : "/tmp") + "/karvel-test-XXXXXX";
    // mkdtemp replaces the six X characters in place, so the real name is known only after this
    // call.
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
    // Captured output lies beside the work folder, so listing that folder shows only the program's
    // own files. A later run truncates the same files.
    const std::string output_path
        = options.standard_output_path.empty() ? root_ + "/stdout" : options.standard_output_path;
    const std::string error_path = root_ + "/stderr";
    const pid_t child = fork();
    if (child < 0)
        fail("fork");
    if (child == 0)
        run_child(words, work_, output_path, error_path, options);

    int status = 0;
    if (waitpid(child, &status, 0) != child)
        fail("waitpid");
    RunResult result;
    // An exit with status 3 gives 3; an end by signal 9 gives -9, so the two cannot be confused.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    if (options.standard_output_path.empty())
        result.standard_output = read_file(output_path);
    result.standard_error = read_file(error_path);
    return result;
}

std::vector<std::string> list_folder(const std::string& folder)
{
    std::vector<std::string> names;
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr)
        fail("opendir " + folder);
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(listing);
    // readdir promises no order; sorting lets tests compare names by position.
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_file(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        fail("open " + path);
    std::ostringstream content;
    // For an empty file this insertion sets failbit on the string stream, yet str() still returns
    // "".
    content << file.rdbuf();
    return content.str();
}

void write_bytes(const std::string& path, const std::string& content)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    // Flushing here brings a write error to light; the destructor would swallow it.
    if (!file.flush())
        fail("write " + path);
}

std::string bytes(const std::string& hex)
{
    std::istringstream pairs(hex);
    std::string result;
    std::string pair;
    // Each word becomes one byte: "D8" parses to 216 and is stored as D8. Without the space,
    // "FFD8" would parse to 65496 and keep only its low byte. A word that does not start as a
    // hexadecimal number makes stoi throw.
    while (pairs >> pair)
        result.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
    return result;
}

std::string banner()
{
    return "Program KARVEL, vyhledani a vyjmuti casti souboru s priznakem obrazku JPEG\n"
           "\n"
           "    Verze: 2.0 (20060125 91648B)\n"
           "    Sireno pod licenci MIT, bez jakekoli zaruky\n"
           "\n";
}

std::string parameter_table(const std::string& fic, const std::string& foc)
{
    return "Parametry:\n"
           "nazev   vyznam                           aktualni hodnota\n"
        + std::string(72, '-') + "\n" + "fic     jmeno vstupnich souboru          " + fic + "\n"
        + "foc     referencni jmeno vystupnich      " + foc + "\n"
        + "        souboru\n"
          "\n";
}

std::string extraction_header(const std::string& fic, const std::string& foc)
{
    return banner() + parameter_table(fic, foc);
}

std::string summary(int image_count) { return "\nUlozeno snimku: " + std::to_string(image_count) + "\n"; }
