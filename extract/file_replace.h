#pragma once

#include <string>

// How a file is replaced whole, where platforms differ: the new content goes into a
// temporary file beside the old one, which is then renamed onto the old name.

/// Create a new, empty temporary file for writing in the folder of `target`, with mode
/// 0600, under a hidden name longer than `target`'s, so that it is never one of the
/// output names (they all keep the reference name's length). Stores its name in
/// `temporary`; returns the descriptor or -1.
int create_temporary_beside(const std::string& target, std::string& temporary);

/// Put the file `temporary` in the place of `target` in one step. Returns false when
/// that fails; `target` is then as it was.
bool replace_file(const std::string& temporary, const std::string& target);

/// Remove the file `path`, as far as possible.
void remove_file(const std::string& path);
