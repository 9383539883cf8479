#include "file_replace.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "open_flags.h"
#include "output_open.h"

int create_temporary_beside(const std::string& target, std::string& temporary)
{
    // ".out000.jpg.AbC123" beside "out000.jpg": hidden, and longer than every name of
    // the output sequence, whose names all keep the reference name's length.
    const std::string folder = folder_of(target);
    temporary = folder + "." + target.substr(folder.size()) + ".XXXXXX";
    return mkostemp(temporary.data(), open_flags_always);
}

bool replace_file(const std::string& temporary, const std::string& target)
{
    return std::rename(temporary.c_str(), target.c_str()) == 0;
}

void remove_file(const std::string& path) { unlink(path.c_str()); }
