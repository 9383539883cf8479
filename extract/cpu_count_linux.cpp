/*
 * Counts the processors in the calling thread's affinity mask, or 1 if the query fails.
 */
#include "cpu_count.h"

#include <sched.h>

unsigned usable_cpu_count()
{
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return 1;
    const int count = CPU_COUNT(&allowed);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}
