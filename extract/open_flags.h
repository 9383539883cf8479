#pragma once

#include <fcntl.h>

// The flags of every open of the tool, with a stand-in where a system lacks one, so that
// the code that opens files reads the same everywhere.

/// No translation of line ends, where the system would translate them (Windows).
#if defined(O_BINARY)
constexpr int open_binary = O_BINARY;
#else
constexpr int open_binary = 0;
#endif

/// The descriptor is not handed down to programs started later (Windows: not inherited).
#if defined(O_CLOEXEC)
constexpr int open_close_on_exec = O_CLOEXEC;
#elif defined(O_NOINHERIT)
constexpr int open_close_on_exec = O_NOINHERIT;
#else
constexpr int open_close_on_exec = 0;
#endif

/// The open does not wait for a FIFO's other end; a system without FIFOs needs nothing.
#if defined(O_NONBLOCK)
constexpr int open_non_blocking = O_NONBLOCK;
#else
constexpr int open_non_blocking = 0;
#endif
