#include "run_karvel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace {

void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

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
        if (lstat(child.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
            remove_tree(child);
        else
            unlink(child.c_str());
    }
    closedir(folder);
    rmdir(path.c_str());
}

[[noreturn]] void run_child(const std::vector<std::string>& words, const std::string& work,
    const std::string& output_path, const std::string& error_path, const RunOptions& options)
{
    std::vector<char*> argv;
#ifdef KARVEL_EMULATOR
    argv.push_back(const_cast<char*>(KARVEL_EMULATOR));
#endif
    argv.push_back(const_cast<char*>(KARVEL_PROGRAM));
    for (const std::string& word : words)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    const int output = open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int error = open(error_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int input = open("/dev/null", O_RDONLY);
    if (output < 0 || error < 0 || input < 0 || dup2(input, 0) < 0 || dup2(output, 1) < 0 || dup2(error, 2) < 0
        || chdir(work.c_str()) != 0)
        _exit(127);
    const rlimit limit { options.address_space_limit, options.address_space_limit };
    if (options.address_space_limit != 0 && setrlimit(RLIMIT_AS, &limit) != 0)
        _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
}

} // namespace

ScratchFolder::ScratchFolder()
{
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern = std::string(temporary != nullptr ? temporary : "/tmp") + "/karvel-test-XXXXXX";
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
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    if (options.standard_output_path.empty())
        result.standard_output = read_file(output_path);
    result.standard_error = read_file(error_path);
    return result;
}

std::string address_space_limit_unavailable()
{
#ifdef KARVEL_EMULATOR
    return "the program runs under an emulator, which an address-space limit would starve instead";
#else
    return "";
#endif
}

void make_hard_link(const std::string& target, const std::string& link_name)
{
    if (link(target.c_str(), link_name.c_str()) != 0)
        fail("link " + link_name);
}

void make_folder(const std::string& path)
{
    if (mkdir(path.c_str(), 0700) != 0)
        fail("mkdir " + path);
}
