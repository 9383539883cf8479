#pragma once

#include <cstdint>

#include "file_name.h"

/// Advance `name` in place to the next output name: the rightmost run of decimal digits
/// before the last '.' (the whole name when it has no '.') goes up by one, like an
/// odometer, and an all-digit stem wraps to zeros. The length never changes. Returns 0,
/// also when the stem holds no digit and `name` stays as it is; returns -1 and leaves
/// `name` untouched, after printing why, when a carry runs into a non-digit.
std::int32_t next_file_name(FileName& name);
