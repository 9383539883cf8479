// The scan alone, in bytes per second, over buffers held in memory, next to one
// std::memchr over the same buffer for a byte value the buffer does not hold: that pass
// reads every byte once and does nothing else, so it is the speed of the memory itself.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "find_marker.h"
#include "find_marker_scalar.h"
#include "find_marker_x86.h"
#include "scan_frames.h"

namespace {

// The large buffers do not fit in any cache; the small ones show what the code can do
// when memory is not the limit.
constexpr std::size_t large_size = std::size_t { 256 } << 20;
constexpr std::size_t small_size = std::size_t { 1 } << 20;

// The byte value left out of the random bytes, so that memchr has one to look for.
constexpr unsigned char left_out = 0x5A;

// A fast generator of repeatable bytes (splitmix64); the quality of std::mt19937 is not
// needed and it would take seconds to fill the buffers.
std::uint64_t next_random(std::uint64_t& state)
{
    state += 0x9E3779B97F4A7C15u;
    std::uint64_t mixed = state;
    mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9u;
    mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBu;
    return mixed ^ (mixed >> 31);
}

void fill_random(unsigned char* bytes, std::size_t size, std::uint64_t& state)
{
    for (std::size_t i = 0; i < size; ++i) {
        if (i % 8 == 0) {
            const std::uint64_t value = next_random(state);
            std::memcpy(bytes + i, &value, std::min<std::size_t>(8, size - i));
        }
        if (bytes[i] == left_out)
            bytes[i] = left_out + 1;
    }
}

std::vector<unsigned char> random_bytes(std::size_t size)
{
    std::vector<unsigned char> bytes(size);
    std::uint64_t state = 1;
    fill_random(bytes.data(), size, state);
    return bytes;
}

// Images of about 670 KB as a camera writes them: a start, a few header segments, then
// entropy-coded data in which every FF is followed by a stuffed 00, a restart marker
// every 4 KB, and the end.
std::vector<unsigned char> jpeg_like_bytes(std::size_t size)
{
    const unsigned char header[] = { 0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01, 0x00,
        0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xFF, 0xDB, 0x00, 0x43, 0x00, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x02, 0xD0,
        0x05, 0x00, 0x03, 0xFF, 0xC4, 0x00, 0x1F, 0x00, 0xFF, 0xDA, 0x00, 0x0C, 0x03, 0x01, 0x00 };
    constexpr std::size_t image_size = 670000;
    constexpr std::size_t restart_interval = 4096;
    std::vector<unsigned char> bytes(size);
    std::uint64_t state = 2;
    fill_random(bytes.data(), size, state);
    for (std::size_t start = 0; start + image_size <= size; start += image_size) {
        unsigned char* image = bytes.data() + start;
        std::memcpy(image, header, sizeof header);
        for (std::size_t i = sizeof header; i + 2 < image_size; ++i) {
            if (i % restart_interval == 0) {
                image[i] = 0xFF;
                image[i + 1] = static_cast<unsigned char>(0xD0 + i / restart_interval % 8);
                ++i;
            } else if (image[i] == 0xFF) {
                image[i + 1] = 0x00;
                ++i;
            }
        }
        image[image_size - 2] = 0xFF;
        image[image_size - 1] = 0xD9;
    }
    return bytes;
}

// The first byte value that `bytes` does not hold; every buffer here leaves one out.
int absent_byte(const std::vector<unsigned char>& bytes)
{
    std::vector<std::size_t> counts(256);
    for (unsigned char byte : bytes)
        ++counts[byte];
    for (int value = 0; value < 256; ++value)
        if (counts[static_cast<std::size_t>(value)] == 0)
            return value;
    return -1;
}

void scan(benchmark::State& state, const std::vector<unsigned char>& bytes, std::size_t size)
{
    const auto data_size = static_cast<std::int32_t>(size);
    for (auto _ : state) {
        std::int64_t reports = 0;
        scan_frames(
            bytes.data(), data_size, [&](std::int32_t, std::int32_t) { ++reports; },
            [&](std::int32_t, std::int32_t) { ++reports; });
        benchmark::DoNotOptimize(reports);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * data_size);
}

void search_absent_byte(benchmark::State& state, const std::vector<unsigned char>& bytes, std::size_t size, int value)
{
    for (auto _ : state) {
        const void* found = std::memchr(bytes.data(), value, size);
        benchmark::DoNotOptimize(found);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

using FindMarker = std::int32_t (*)(const unsigned char*, std::int32_t, std::int32_t);

// One implementation of find_marker walking every marker, as the scan calls it.
void walk_markers(benchmark::State& state, const std::vector<unsigned char>& bytes, std::size_t size, FindMarker find)
{
    const auto data_size = static_cast<std::int32_t>(size);
    for (auto _ : state) {
        std::int64_t markers = 0;
        for (std::int32_t position = find(bytes.data(), data_size, 0); position < data_size;
             position = find(bytes.data(), data_size, position + 1))
            ++markers;
        benchmark::DoNotOptimize(markers);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * data_size);
}

struct Content {
    const char* name;
    std::vector<unsigned char> bytes;
};

void register_benchmarks(const Content& content, std::size_t size, const char* size_name)
{
    const std::string suffix = std::string("/") + content.name + "/" + size_name;
    const int value = absent_byte(content.bytes);
    benchmark::RegisterBenchmark(("scan_frames" + suffix).c_str(), scan, std::cref(content.bytes), size);
    benchmark::RegisterBenchmark(
        ("memchr_absent" + suffix).c_str(), search_absent_byte, std::cref(content.bytes), size, value);
    benchmark::RegisterBenchmark(
        ("find_marker_scalar" + suffix).c_str(), walk_markers, std::cref(content.bytes), size, find_marker_scalar);
#if defined(KARVEL_SCAN_X86)
    benchmark::RegisterBenchmark(
        ("find_marker_sse2" + suffix).c_str(), walk_markers, std::cref(content.bytes), size, find_marker_sse2);
    if (processor_has_avx2())
        benchmark::RegisterBenchmark(
            ("find_marker_avx2" + suffix).c_str(), walk_markers, std::cref(content.bytes), size, find_marker_avx2);
#endif
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<Content> contents = {
        { "random", random_bytes(large_size) },
        { "all_ff", std::vector<unsigned char>(large_size, 0xFF) },
        { "all_zero", std::vector<unsigned char>(large_size, 0x00) },
        { "jpeg_like", jpeg_like_bytes(large_size) },
    };
    for (const Content& content : contents) {
        if (absent_byte(content.bytes) < 0) {
            std::fprintf(stderr, "%s holds every byte value\n", content.name);
            return 1;
        }
        register_benchmarks(content, large_size, "256MiB");
        register_benchmarks(content, small_size, "1MiB");
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
