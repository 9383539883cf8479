#pragma once

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstring>
#include <vector>

/// Memory whose end touches a page that cannot be read, so that code loading even one
/// byte beyond the data it was given ends the test with a fault, in every build.
struct GuardedMemory {
#if defined(_WIN32)
    GuardedMemory()
    {
        start = static_cast<unsigned char*>(
            VirtualAlloc(nullptr, total_size(), MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        EXPECT_NE(start, nullptr);
        DWORD previous_protection;
        EXPECT_NE(VirtualProtect(start + usable_size, page_size(), PAGE_NOACCESS, &previous_protection), 0);
    }
    ~GuardedMemory() { VirtualFree(start, 0, MEM_RELEASE); }

    static std::size_t page_size()
    {
        SYSTEM_INFO system;
        GetSystemInfo(&system);
        return system.dwPageSize;
    }
#else
    GuardedMemory()
    {
        void* mapping = mmap(nullptr, total_size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        EXPECT_NE(mapping, MAP_FAILED);
        start = static_cast<unsigned char*>(mapping);
        EXPECT_EQ(mprotect(start + usable_size, page_size(), PROT_NONE), 0);
    }
    ~GuardedMemory() { munmap(start, total_size()); }

    static std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }
#endif
    GuardedMemory(const GuardedMemory&) = delete;
    GuardedMemory& operator=(const GuardedMemory&) = delete;

    /// Copies `bytes` so that they end where the readable memory ends; returns their start.
    const unsigned char* place(const std::vector<unsigned char>& bytes)
    {
        unsigned char* placed = start + usable_size - bytes.size();
        if (!bytes.empty())
            std::memcpy(placed, bytes.data(), bytes.size());
        return placed;
    }

    std::size_t total_size() const { return usable_size + page_size(); }

    const std::size_t usable_size = 4 * page_size();
    unsigned char* start = nullptr;
};
