#pragma once

#include <cstdio>

// Every text of the tool goes to standard output through one of two writers, so that
// the lines appear in the order in which they were written. The line writer adds one
// newline after the text; formatted output adds nothing of its own.

/// Write `text` and one newline to standard output.
inline void write_line(const char* text) { std::puts(text); }
