#pragma once

#include <string>

// How an output file is opened, where platforms differ. Each call retries an open that
// a signal interrupted.

/// Create `path` as a new file, exclusively, with mode 0600, for writing. Returns the
/// descriptor, or -1 with errno set (EEXIST when the name is taken).
int create_new_file(const char* path);

/// Open the existing `path` (a device or a FIFO) for writing in place, without creating
/// or truncating it. The open does not wait for a FIFO's reader; later writes wait as
/// for any file. Returns the descriptor or -1.
int open_in_place(const char* path);

/// The file that `name` finally refers to once its symbolic links are followed, in
/// `target`; a name that is no link is its own target, and a dangling link gives the
/// absent file it points to. Returns false when the links cannot be followed.
bool resolve_links(const char* name, std::string& target);

/// The folder part of `path` with its last separator ("run1/" of "run1/pic.jpg"), or ""
/// for a bare file name.
std::string folder_of(const std::string& path);
