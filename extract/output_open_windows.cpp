#include "output_open.h"

#include <cerrno>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include "open_flags.h"

int create_new_file(const char* path)
{
    return _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | open_flags_always, _S_IREAD | _S_IWRITE);
}

int open_in_place(const char* path) { return _open(path, _O_WRONLY | open_flags_always); }

// The tool does not follow Windows' links itself: the system does it when it opens one.
bool resolve_links(const char* name, std::string& target)
{
    target = name;
    return true;
}

std::string folder_of(const std::string& path)
{
    const std::size_t last_separator = path.find_last_of("/\\:");
    return last_separator == std::string::npos ? std::string() : path.substr(0, last_separator + 1);
}
