#pragma once

#include <fcntl.h>

// The flags that every open of the tool adds, in one place, with a stand-in where a
// system lacks one, so that the code that opens files reads the same everywhere.
// Binary mode keeps every byte as it is where the system would translate line ends
// (Windows); close-on-exec keeps a descriptor out of any program started later (on
// Windows: not inherited); no-waiting lets a FIFO with no peer fail at once instead of
// hanging the run.

#if !defined(O_BINARY)
#define O_BINARY 0
#endif
#if !defined(O_CLOEXEC)
#if defined(O_NOINHERIT)
#define O_CLOEXEC O_NOINHERIT
#else
#define O_CLOEXEC 0
#endif
#endif
#if !defined(O_NONBLOCK)
#define O_NONBLOCK 0
#endif

/// Added to every open of the tool.
constexpr int open_flags_always = O_BINARY | O_CLOEXEC;

/// Added to an open that must not wait for a peer (a FIFO, a terminal).
constexpr int open_flag_no_waiting = O_NONBLOCK;
