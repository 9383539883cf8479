#include "write_file.h"

#include <cerrno>
#include <string>
#include <unistd.h>

#include "console.h"
#include "system/files.h"

namespace {

// A name that is taken can be freed again by another program meanwhile, and an absent
// one taken; after this many turns the name counts as one that cannot be opened.
constexpr int attempts_at_a_changing_name = 3;

// Writes until all `length` bytes are out: one request may legally take fewer, and a
// signal may interrupt one before it has taken any.
bool write_all(int descriptor, const unsigned char* data, std::int32_t length)
{
    std::int32_t written = 0;
    while (written < length) {
        const ssize_t result = write(descriptor, data + written, static_cast<unsigned>(length - written));
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
            return false;
        written += static_cast<std::int32_t>(result);
    }
    return true;
}

bool write_and_close(int descriptor, const unsigned char* data, std::int32_t length)
{
    const bool written = write_all(descriptor, data, length);
    // A failed close can be the first report of a failed write-back, so it counts too.
    const bool closed = close(descriptor) == 0 || errno == EINTR;
    return written && closed;
}

} // namespace

// The name is free: the file is created for this image alone, so that on failure it
// can be removed without losing anybody's data.
WriteOutcome write_new_file(
    const char* path, const unsigned char* data, std::int32_t length, const ProtectedInput& input)
{
    if (new_file_would_land_on_input(path, input))
        return WriteOutcome::would_write_input;
    const int descriptor = create_new_file(path);
    if (descriptor < 0)
        return errno == EEXIST ? WriteOutcome::name_taken : WriteOutcome::cannot_open;
    if (!write_and_close(descriptor, data, length)) {
        remove_file(path);
        return WriteOutcome::cannot_write;
    }
    return WriteOutcome::written;
}

// The name is looked at again right before it is replaced: meanwhile it may have come
// to name the input, which must never lose a name of its own.
WriteOutcome complete_replacement(const StagedReplacement& staged, const ProtectedInput& input)
{
    WriteOutcome outcome = WriteOutcome::written;
    FileFacts current;
    if (examine_path(staged.target.c_str(), current) && would_write_input(current, input))
        outcome = WriteOutcome::would_write_input;
    else if (!replace_file(staged.temporary, staged.target))
        outcome = WriteOutcome::cannot_write;
    if (outcome != WriteOutcome::written)
        remove_file(staged.temporary);
    return outcome;
}

namespace {

// Writing the image over the old file would destroy it at the first failed write; the
// image goes into a file of its own instead, which takes the old one's place only whole.
WriteOutcome write_beside(
    const std::string& target, const unsigned char* data, std::int32_t length, std::string& temporary)
{
    const int descriptor = create_temporary_beside(target, temporary);
    if (descriptor < 0)
        return WriteOutcome::cannot_open;
    if (!write_and_close(descriptor, data, length)) {
        remove_file(temporary);
        return WriteOutcome::cannot_write;
    }
    return WriteOutcome::written;
}

WriteOutcome replace_regular_file(
    const std::string& target, const unsigned char* data, std::int32_t length, const ProtectedInput& input)
{
    StagedReplacement staged { std::string(), target };
    const WriteOutcome outcome = write_beside(target, data, length, staged.temporary);
    return outcome == WriteOutcome::written ? complete_replacement(staged, input) : outcome;
}

// A device or a FIFO cannot be replaced by a file: the image goes into it directly.
WriteOutcome write_in_place(
    const std::string& target, const unsigned char* data, std::int32_t length, const ProtectedInput& input)
{
    const int descriptor = open_in_place(target.c_str());
    if (descriptor < 0)
        return WriteOutcome::cannot_open;
    FileFacts opened;
    // A regular file or a folder here has taken the device's place since it was looked
    // at; writing it in place could leave part of an image behind.
    if (!examine_descriptor(descriptor, opened) || opened.kind == FileKind::regular
        || opened.kind == FileKind::folder) {
        close(descriptor);
        return WriteOutcome::cannot_open;
    }
    if (would_write_input(opened, input)) {
        close(descriptor);
        return WriteOutcome::would_write_input;
    }
    return write_and_close(descriptor, data, length) ? WriteOutcome::written : WriteOutcome::cannot_write;
}

WriteOutcome write_existing(
    const char* name, const unsigned char* data, std::int32_t length, const ProtectedInput& input)
{
    std::string target;
    if (!resolve_links(name, target))
        return WriteOutcome::cannot_open;
    FileFacts facts;
    if (!examine_path(target.c_str(), facts)) {
        // A dangling link, or a name removed since it was found taken.
        return errno == ENOENT ? write_new_file(target.c_str(), data, length, input) : WriteOutcome::cannot_open;
    }
    if (would_write_input(facts, input))
        return WriteOutcome::would_write_input;
    switch (facts.kind) {
    case FileKind::regular:
        return replace_regular_file(target, data, length, input);
    case FileKind::folder:
        return WriteOutcome::cannot_open;
    default:
        return write_in_place(target, data, length, input);
    }
}

void report(WriteOutcome outcome)
{
    switch (outcome) {
    case WriteOutcome::written:
        break;
    case WriteOutcome::name_taken:
    case WriteOutcome::cannot_open:
        write_line("Chyba: soubor nelze otevrit");
        break;
    case WriteOutcome::cannot_write:
        write_line("Chyba: nelze zapsat data");
        break;
    case WriteOutcome::would_write_input:
        write_line("Chyba: vystupni soubor by prepsal vstupni soubor");
        break;
    }
}

} // namespace

WriteOutcome stage_replacement(const char* name, const unsigned char* data, std::int32_t length,
    const ProtectedInput& input, StagedReplacement& staged)
{
    FileFacts facts;
    if (!resolve_links(name, staged.target) || !examine_path(staged.target.c_str(), facts)
        || facts.kind != FileKind::regular || would_write_input(facts, input))
        return WriteOutcome::name_taken;
    return write_beside(staged.target, data, length, staged.temporary);
}

std::int32_t write_file(const char* name, const unsigned char* data, std::int32_t length, const ProtectedInput& input)
{
    WriteOutcome outcome = write_new_file(name, data, length, input);
    for (int attempt = 0; outcome == WriteOutcome::name_taken && attempt < attempts_at_a_changing_name; ++attempt)
        outcome = write_existing(name, data, length, input);
    report(outcome);
    return outcome == WriteOutcome::written ? 0 : -1;
}
