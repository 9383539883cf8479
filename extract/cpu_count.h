#pragma once

/// How many processors this process may run on (at least 1): on Linux those of its CPU
/// affinity, so that `taskset -c 0` makes it work on one.
unsigned usable_cpu_count();
