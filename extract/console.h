#pragma once

#include <cstdio>

// Every text of the tool goes to standard output through one of two writers, so that
// the lines appear in the order in which they were written. The line writer adds one
// newline after the text; formatted output adds nothing of its own.

/// Write `text` and one newline to standard output.
inline void write_line(const char* text) { std::puts(text); }

/// Give standard output a large buffer when it is a file or a pipe, so that a run that
/// prints millions of lines makes few write calls; a terminal keeps its line buffering,
/// so that each line shows as it comes. Its writes wait while a pipe that does not
/// block is full. A write that fails, because the console's reader went away or a file
/// would outgrow the process's size limit, then fails with an error that the run
/// reports, instead of ending the process. Standard files that the process started
/// without are opened onto the null device first. Returns false when the process started
/// without standard output, whose every line is then lost. Call before anything is
/// printed or opened.
bool prepare_console();
