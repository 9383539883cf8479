#pragma once

#include "file_name.h"
#include "next_file_name.h"
#include "protected_input.h"

/// What a run knows about the names it writes its images under, beside the current
/// name itself (the caller's `foc`): where the sequence started, whether it has run out,
/// the input that no name may ever write to, and the files of the images saved so far.
struct OutputNames {
    FileName reference_name;
    NameSequence sequence;
    ProtectedInput input;
    RunImages images = {};
};
