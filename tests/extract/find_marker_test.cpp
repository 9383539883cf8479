/*
 * Checks that each search for FF D8 or FF D9 that the processor can run gives the same answers as
 * a slow pairwise reference. One test uses hand-picked inputs with known answers, the other random
 * data walked from marker to marker. Both take their searches from one list and copy each input
 * against the end of readable memory, so a load beyond the data faults instead of passing
 * unnoticed. A search that finds nothing is expected to return the size of the data, and the
 * reference follows the same convention.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "find_marker.h"
#include "find_marker_scalar.h"
#include "find_marker_x86.h"
#include "guarded_memory.h"

namespace {

using FindMarker = std::int32_t (*)(const unsigned char*, std::int32_t, std::int32_t);

// Pairs a search with the name that failure traces show, since the tests call it only through a
// pointer.
struct Implementation {
    const char* name;
    FindMarker find;
};

// Every implementation this processor can run, the plain loop first.
std::vector<Implementation> implementations()
{
    std::vector<Implementation> result = { { "scalar", find_marker_scalar }, { "find_marker", find_marker } };
#if defined(KARVEL_SCAN_X86)
    result.push_back({ "sse2", find_marker_sse2 });
    // The compile-time condition only says that this function exists in the build; whether its
    // instructions can run is asked of the processor here, as calling it without them would end
    // the test.
    if (processor_has_avx2())
        result.push_back({ "avx2", find_marker_avx2 });
#endif
    return result;
}

// Every position of FF D8 or FF D9 in the data, found pair by pair rather than by a
// search from a start, so that it is a reference for the plain loop too.
std::vector<std::int32_t> marker_positions(const unsigned char* data, std::int32_t size)
{
    std::vector<std::int32_t> positions;
    // Counting by the second byte of a pair means that data of zero or one byte yields no
    // positions. FF FF D9 gives 1: the pair at 0 fails on its second byte, the pair at 1 matches.
    for (std::int32_t second = 1; second < size; ++second) {
        if (data[second - 1] == 0xFF && (data[second] == 0xD8 || data[second] == 0xD9))
            positions.push_back(second - 1);
    }
    return positions;
}

// What a search from `from` should return, given every marker position of the data.
std::int32_t first_marker_from(const std::vector<std::int32_t>& positions, std::int32_t size, std::int32_t from)
{
    // The binary search relies on the positions being in ascending order, as marker_positions
    // collects them. With positions 3 and 5, a start of 4 gives 5 and a start of 6 gives the size.
    const auto found = std::lower_bound(positions.begin(), positions.end(), from);
    return found != positions.end() ? *found : size;
}

// `size` bytes of `fill` with `patch` written at `at`.
std::vector<unsigned char> filled(
    std::size_t size, unsigned char fill, std::size_t at = 0, std::initializer_list<unsigned char> patch = {})
{
    std::vector<unsigned char> bytes(size, fill);
    // The patch overwrites and never grows the vector, so `at` plus its length must not exceed
    // `size`: 17 bytes with a two-byte patch at 15 just fit.
    std::copy(patch.begin(), patch.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    return bytes;
}

struct MarkerCase {
    const char* what;
    std::vector<unsigned char> input;
    std::int32_t from;
    std::int32_t expected;
};

// Each input is searched once for its handwritten answer, then from every start against the
// reference, so a mistake shared by search and reference can still show in the handwritten one.
TEST(FindMarker, FindsTheFirstMarkerFromAPosition)
{
    const std::vector<MarkerCase> cases = {
        { "empty", {}, 0, 0 },
        { "one FF byte", { 0xFF }, 0, 1 },
        { "FF D8 alone", { 0xFF, 0xD8 }, 0, 0 },
        { "FF D9 alone", { 0xFF, 0xD9 }, 0, 0 },
        { "D8 before FF is no marker", { 0xD8, 0xFF }, 0, 2 },
        { "FF D7 and FF DA are no markers", { 0xFF, 0xD7, 0xFF, 0xDA, 0xFF, 0x00 }, 0, 6 },
        { "from at the end", { 0xFF, 0xD8 }, 2, 2 },
        { "from past the end", { 0xFF, 0xD8 }, 5, 2 },
        { "from on the D8", { 0xFF, 0xD8, 0xFF }, 1, 3 },
        { "FF FF D9", { 0xFF, 0xFF, 0xD9 }, 0, 1 },
        { "FF as the last byte of 16", filled(16, 0x00, 15, { 0xFF }), 0, 16 },
        { "FF as the last byte of 17", filled(17, 0x00, 16, { 0xFF }), 0, 17 },
        { "FF as the last byte of 33", filled(33, 0x00, 32, { 0xFF }), 0, 33 },
        { "FF as the last byte of 65", filled(65, 0x00, 64, { 0xFF }), 0, 65 },
        { "marker in the last two bytes of 17", filled(17, 0x00, 15, { 0xFF, 0xD9 }), 0, 15 },
        { "marker in the last two bytes of 33", filled(33, 0x00, 31, { 0xFF, 0xD8 }), 0, 31 },
        { "marker in the last two bytes of 64", filled(64, 0x00, 62, { 0xFF, 0xD8 }), 0, 62 },
        { "marker in the last two bytes of 100", filled(100, 0x00, 98, { 0xFF, 0xD9 }), 0, 98 },
        { "straddling 16", filled(40, 0x00, 15, { 0xFF, 0xD8 }), 0, 15 },
        { "straddling 32", filled(80, 0x00, 31, { 0xFF, 0xD9 }), 0, 31 },
        { "straddling 64", filled(130, 0x00, 63, { 0xFF, 0xD8 }), 0, 63 },
        { "straddling 32 from an odd start", filled(80, 0x00, 40, { 0xFF, 0xD8 }), 9, 40 },
        { "first of two in one block", filled(64, 0x00, 3, { 0xFF, 0xD9, 0xFF, 0xD8 }), 0, 3 },
        { "second of two in one block", filled(64, 0x00, 3, { 0xFF, 0xD9, 0xFF, 0xD8 }), 4, 5 },
        { "run of FF without marker", filled(200, 0xFF), 0, 200 },
        { "run of FF ending in D9", filled(200, 0xFF, 199, { 0xD9 }), 0, 198 },
        { "run of FF ending in D8 at 33", filled(34, 0xFF, 33, { 0xD8 }), 0, 32 },
        { "run of D9 after one FF", filled(100, 0xD9, 50, { 0xFF }), 0, 50 },
        { "marker before from is skipped", filled(100, 0x00, 10, { 0xFF, 0xD8 }), 11, 100 },
    };
    for (const Implementation& implementation : implementations()) {
        GuardedMemory memory;
        for (const MarkerCase& marker_case : cases) {
            SCOPED_TRACE(std::string(implementation.name) + ": " + marker_case.what);
            // The data ends at the unreadable page, so its start moves with its size. The next
            // call may overwrite these bytes, so the pointer serves this case only.
            const unsigned char* data = memory.place(marker_case.input);
            const auto size = static_cast<std::int32_t>(marker_case.input.size());
            EXPECT_EQ(implementation.find(data, size, marker_case.from), marker_case.expected);
            const std::vector<std::int32_t> positions = marker_positions(data, size);
            // Starts run up to one past the end, so even the empty input is searched from 0 and 1,
            // both expected to return 0.
            for (std::int32_t from = 0; from <= size + 1; ++from)
                EXPECT_EQ(implementation.find(data, size, from), first_marker_from(positions, size, from))
                    << "from " << from;
        }
    }
}

// Random bytes in which FF, D8 and D9 are common enough that markers, runs of FF and
// near misses fall on every offset of a block.
std::vector<unsigned char> marker_rich_bytes(std::mt19937& random, std::size_t size)
{
    const unsigned char common[] = { 0xFF, 0xFF, 0xFF, 0xD8, 0xD9, 0x00, 0xD7, 0xDA };
    std::uniform_int_distribution<int> choice(0, 15);
    std::uniform_int_distribution<int> any_byte(0, 255);
    std::vector<unsigned char> bytes(size);
    for (unsigned char& byte : bytes) {
        const int pick = choice(random);
        // Half of the picks take a byte from the table, where FF stands three times, so runs of FF
        // are frequent; the other half take any value.
        byte = pick < 8 ? common[pick] : static_cast<unsigned char>(any_byte(random));
    }
    return bytes;
}

// The markers one implementation reports walking the data as the scan does.
std::vector<std::int32_t> all_markers(FindMarker find, const unsigned char* data, std::int32_t size, std::int32_t from)
{
    std::vector<std::int32_t> markers;
    // Going on from one past a marker lands on its D8 or D9, which cannot begin another, so none
    // is skipped.
    for (std::int32_t position = find(data, size, from); position < size; position = find(data, size, position + 1))
        markers.push_back(position);
    // The closing size makes the list for data without markers hold one entry, in step with the
    // expected list.
    markers.push_back(size);
    return markers;
}

TEST(FindMarker, FindsEveryMarkerInRandomData)
{
    // The fixed seed repeats the same data on each run with the same standard library, so a
    // failure can be reproduced.
    std::mt19937 random(20240611);
    GuardedMemory memory;
    std::uniform_int_distribution<std::size_t> large_size(0, memory.usable_size);
    for (int round = 0; round < 1000; ++round) {
        // Every small size, then sizes across the whole memory.
        const std::size_t size = round < 300 ? static_cast<std::size_t>(round) : large_size(random);
        // Half the buffers are sparse, so that long stretches go through the vector loop.
        std::vector<unsigned char> bytes = marker_rich_bytes(random, size);
        // Odd rounds replace about 63 of 64 bytes with values from 00 to D7, none of which can be
        // part of a marker.
        if (round % 2 == 1)
            for (std::size_t i = 0; i < size; ++i)
                if (random() % 64 != 0)
                    bytes[i] = static_cast<unsigned char>(random() % 0xD8);
        const unsigned char* data = memory.place(bytes);
        const auto data_size = static_cast<std::int32_t>(size);
        // Adding 2 lets the start reach one past the end and keeps the divisor above zero when the
        // size is 0.
        const auto from = static_cast<std::int32_t>(random() % (size + 2));
        std::vector<std::int32_t> expected;
        for (const std::int32_t position : marker_positions(data, data_size)) {
            if (position >= from)
                expected.push_back(position);
        }
        expected.push_back(data_size);
        for (const Implementation& implementation : implementations()) {
            SCOPED_TRACE(
                std::string(implementation.name) + ", size " + std::to_string(size) + ", from " + std::to_string(from));
            ASSERT_EQ(all_markers(implementation.find, data, data_size, from), expected);
        }
    }
}

} // namespace
