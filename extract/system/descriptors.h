#pragma once

#include <cstdint>

// The calls on an open descriptor that the C++ library lacks: learning the size of the
// input, reading one byte of it, closing it, and asking whether standard output is a
// terminal. Each system has one source for them (descriptors_posix.cpp,
// descriptors_windows.cpp).

/// Move the position of the open file `descriptor` to its end. Returns that position,
/// the file's size, or -1 when the file has no end to move to.
std::int64_t seek_to_end(int descriptor);

/// Whether one byte can be read at the position of `descriptor`; the byte is used up.
/// A read that a signal interrupted is retried.
bool delivers_a_byte(int descriptor);

/// Close `descriptor`, which was opened for reading.
void close_input(int descriptor);

/// Whether standard output is a terminal.
bool standard_output_is_terminal();
