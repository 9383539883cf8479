#pragma once

#include <cstdint>

// The plain implementation of find_marker (find_marker.h), with its contract. It is
// declared so that the tests and the benchmark can hold every implementation the
// processor can run against it.

/// find_marker as a plain loop over every position: the reference for the vector paths,
/// which also hand it the last positions of the data, and the search of the portable build.
std::int32_t find_marker_scalar(const unsigned char* data, std::int32_t size, std::int32_t from);
