/*
 * Saves one image under the current name, advancing the name only after write_file succeeds.
 */
#include "save_frame.h"

#include "console.h"
#include "messages.h"

std::int32_t save_frame(
    std::int32_t& image_count, FileName& name, const unsigned char* data, std::int32_t length, ImageSave& save)
{
    if (save.names.sequence == NameSequence::exhausted) {
        write_line(message_names_exhausted);
        save.error_line = message_names_exhausted;
        return -1;
    }
    if (write_file(name, data, length, save) < 0)
        return -1;
    // Counted before the name moves on: save_in_order takes a raised count as saved, even if
    // next_file_name then fails.
    ++image_count;
    return next_file_name(name, save.names.reference_name, save.names.sequence);
}
