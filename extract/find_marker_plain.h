#pragma once

#include <cstdint>

/// find_marker as a plain loop over every position: the reference for the vector paths,
/// which also hand it the last positions of the data, and the search of the portable build.
std::int32_t find_marker_scalar(const unsigned char* data, std::int32_t size, std::int32_t from);
