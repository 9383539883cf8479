#pragma once

#include <cstddef>
#include <functional>

/// Run `share(index)` for every index from 0 to `share_count - 1` at once: index 0 on
/// the calling thread, each other one on a thread of its own. Returns when every share
/// has finished. A thread that the system cannot give is no failure: the calling thread
/// runs that share itself, after its own.
void run_in_parallel(std::size_t share_count, const std::function<void(std::size_t)>& share);
