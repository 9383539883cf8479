/*
 * Starts threads for the shares from 1 up, then works on the calling thread before joining them.
 */
#include "parallel.h"

#include <new>
#include <system_error>
#include <thread>
#include <vector>

void run_in_parallel(std::size_t share_count, const std::function<void(std::size_t)>& share)
{
    std::vector<std::thread> threads;
    std::size_t started = 1;
    try {
        // If starting share 3 throws, `started` is still 3, so the calling thread later runs 3 and
        // up.
        for (; started < share_count; ++started)
            threads.emplace_back(share, started);
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    share(0);
    for (std::size_t index = started; index < share_count; ++index)
        share(index);
    for (std::thread& thread : threads)
        thread.join();
}
