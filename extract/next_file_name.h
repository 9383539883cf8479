#pragma once

#include <cstdint>

#include "file_name.h"

/// Where one advance of an output name leaves the sequence.
enum class NameAdvance {
    advanced, ///< The name has moved on to one that the sequence has not shown yet.
    wrapped, ///< The name is back at one the sequence has shown: the reference name, once the digits have gone all the
             ///< way round, or itself, when it has no digits.
    carry_failed, ///< The carry ran into a non-digit; the name is as it was.
};

/// Advance `name` in place to the next output name, printing nothing: the rightmost run
/// of decimal digits before the last '.' (the whole name when it has no '.') goes up by
/// one, like an odometer, and an all-digit stem wraps to zeros. The length never changes.
/// `reference_name` is the name that the sequence started from.
NameAdvance advance_name(FileName& name, const FileName& reference_name);

/// Whether the output name sequence can still offer a name that no image of this run
/// has been written under.
enum class NameSequence { open, exhausted };

/// Advance `name`, under which an image has just been written, with `advance_name`. When
/// the advance fails or wraps, mark `sequence` exhausted: every name from here on would
/// hold an image of this run already. Returns 0, also when the stem holds no digit and
/// `name` stays as it is; returns -1 and leaves `name` untouched, after printing why,
/// when a carry runs into a non-digit.
std::int32_t next_file_name(FileName& name, const FileName& reference_name, NameSequence& sequence);

/// Whether every name of the sequence that starts at `reference_name` lies in the folder
/// of `reference_name`: the digits that count stand after its last separator, so that
/// counting up never changes its folder part.
bool names_stay_in_folder(const FileName& reference_name);
