#include "file_replace.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "open_flags.h"
#include "output_open.h"

namespace {

// Names tried before a temporary file counts as one that cannot be made.
constexpr unsigned attempts_at_a_free_name = 100;

} // namespace

int create_temporary_beside(const std::string& target, std::string& temporary)
{
    // ".out000.jpg.1a2b3c4d" beside "out000.jpg": hidden by its dot, as on other
    // systems, and longer than every name of the output sequence.
    const std::string folder = folder_of(target);
    const std::string stem = folder + "." + target.substr(folder.size()) + ".";
    const unsigned seed = static_cast<unsigned>(GetCurrentProcessId()) * 2654435761U ^ GetTickCount();
    for (unsigned attempt = 0; attempt < attempts_at_a_free_name; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", seed + attempt * 40503U);
        temporary = stem + suffix;
        const int descriptor
            = _open(temporary.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | open_flags_always, _S_IREAD | _S_IWRITE);
        if (descriptor >= 0 || errno != EEXIST)
            return descriptor;
    }
    return -1;
}

bool replace_file(const std::string& temporary, const std::string& target)
{
    return MoveFileExA(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

void remove_file(const std::string& path) { _unlink(path.c_str()); }
