#include "load_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "console.h"
#include "input_block.h"
#include "messages.h"
#include "parallel.h"
#include "system/descriptors.h"
#include "system/files.h"
#include "system/process.h"

namespace {

constexpr std::int64_t largest_input_size = INT32_MAX;

// Learns the size of the open file and checks that it can be held. Returns the size,
// or -1 after printing why not. Devices such as /dev/zero and many /proc files report
// a size of 0 and yet deliver bytes.
std::int64_t input_size(int descriptor)
{
    const std::int64_t end = seek_to_end(descriptor);
    if (end < 0 || (end == 0 && delivers_a_byte(descriptor))) {
        write_line(message_size_unknown);
        return -1;
    }
    if (end > largest_input_size) {
        write_line(message_input_too_large);
        return -1;
    }
    return end;
}

// Reads the `length` bytes from `offset` on into `range`, until they are in or the file
// ends or fails: one request may legally deliver fewer, and Linux caps a single one
// below 2 GiB. Returns whether all of them came.
bool read_range(int descriptor, unsigned char* range, std::int64_t offset, std::int32_t length)
{
    std::int32_t received = 0;
    while (received < length) {
        const std::int64_t result = read_at(descriptor, range + received, length - received, offset + received);
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            return false;
        received += static_cast<std::int32_t>(result);
    }
    return true;
}

// Ranges start on a boundary of this size, that of a huge page on x86-64, so that no
// two threads fault in the same page of the block.
constexpr std::int32_t range_alignment = 2 * 1024 * 1024;

// Below this much per thread, starting a thread costs more than it saves.
constexpr std::int32_t smallest_range = 16 * 1024 * 1024;

// Reads the `size` bytes of the file into `block` in disjoint ranges on up to one
// thread per usable processor, this one among them: filling fresh memory, not the
// copy, is most of the cost, and the kernel does it on the thread that touches it.
// Returns whether every byte came.
bool read_all(int descriptor, unsigned char* block, std::int32_t size)
{
    const std::int32_t most_threads = std::max<std::int32_t>(1, size / smallest_range);
    const auto thread_count = std::min<std::int32_t>(static_cast<std::int32_t>(usable_cpu_count()), most_threads);
    // In 64 bits: rounding up to the alignment can pass the largest size.
    const std::int64_t share
        = (std::int64_t { size } / thread_count + range_alignment - 1) / range_alignment * range_alignment;
    std::vector<std::uint8_t> range_complete(static_cast<std::size_t>(thread_count), 0);
    const auto read_share = [&](std::size_t share_index) {
        const auto index = static_cast<std::int32_t>(share_index);
        const auto start = static_cast<std::int32_t>(std::min<std::int64_t>(size, index * share));
        const std::int32_t length = index + 1 == thread_count
            ? size - start
            : static_cast<std::int32_t>(std::min<std::int64_t>(share, size - start));
        range_complete[share_index] = read_range(descriptor, block + start, start, length);
    };
    run_in_parallel(static_cast<std::size_t>(thread_count), read_share);
    return std::all_of(
        range_complete.begin(), range_complete.end(), [](std::uint8_t complete) { return complete != 0; });
}

// Fills a new block with the `size` bytes of the open file. Returns the bytes read, or
// -1 after printing why.
std::int32_t read_input(int descriptor, std::int32_t size, unsigned char** data)
{
    *data = allocate_input_block(size);
    if (*data == nullptr) {
        write_line(message_no_memory);
        return -1;
    }
    if (!read_all(descriptor, *data, size)) {
        write_line(message_cannot_read);
        release_input_block(*data);
        return -1;
    }
    return size;
}

} // namespace

std::int32_t load_file(const char* name, unsigned char** data, std::int32_t* size, FileFacts* input_file)
{
    const int descriptor = open_for_reading(name);
    if (descriptor < 0) {
        write_line(message_cannot_open);
        return -1;
    }
    std::int32_t result = -1;
    if (!examine_descriptor(descriptor, *input_file) || input_file->kind == FileKind::folder) {
        write_line(message_cannot_open);
    } else if (const std::int64_t file_size = input_size(descriptor); file_size >= 0) {
        *size = static_cast<std::int32_t>(file_size);
        std::printf(format_input_size, static_cast<long>(*size));
        result = read_input(descriptor, *size, data);
    }
    close_input(descriptor);
    return result;
}
