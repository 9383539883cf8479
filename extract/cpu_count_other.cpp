/*
 * Takes the standard library's count, whose 0 means unknown, as 1.
 */
#include "cpu_count.h"

#include <thread>

unsigned usable_cpu_count()
{
    const unsigned count = std::thread::hardware_concurrency();
    return count > 0 ? count : 1;
}
