#pragma once

#include <fcntl.h>

// The flags that every open of the tool adds, in one place, so that a platform that
// lacks one of them still compiles and behaves the same elsewhere. Binary mode keeps
// every byte as it is where the platform would translate line ends; close-on-exec keeps
// a descriptor out of any other program; no-blocking lets a FIFO with no peer fail at
// once instead of hanging the run.

#ifndef O_BINARY
#define O_BINARY 0
#endif
#ifndef O_CLOEXEC
#define O_CLOEXEC 0
#endif
#ifndef O_NONBLOCK
#define O_NONBLOCK 0
#endif

/// Added to every open of the tool.
constexpr int open_flags_always = O_BINARY | O_CLOEXEC;

/// Added to an open that must not wait for a peer (a FIFO, a terminal).
constexpr int open_flag_no_waiting = O_NONBLOCK;
