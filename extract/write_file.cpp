#include "write_file.h"

#include <cerrno>
#include <cstring>

#include "console.h"
#include "messages.h"

namespace {

// A name can change between the stage and the commit (another program, or another name
// of this run that reaches the same file); after this many turns it counts as one that
// cannot be opened.
constexpr int attempts_at_a_changing_name = 3;

// Links may point at links; the kernel gives up after 40, and so does this.
constexpr int deepest_link_chain = 40;

// The longest text of a symbolic link, PATH_MAX with its terminator.
constexpr std::size_t longest_link_text = 4096;

// The folder part of `name` (its path up to the last separator) into `path`. Returns
// false when it does not fit.
bool folder_part(const char* name, char (&path)[file_name_capacity])
{
    const std::size_t leaf_start = leaf_offset(name);
    if (leaf_start >= sizeof path)
        return false;
    std::memcpy(path, name, leaf_start);
    path[leaf_start] = '\0';
    return true;
}

// Puts `staged` at the name `name` inside its folder: that of `names` when the name lies
// there, else one opened for the image alone.
bool start_at_name(const char* name, const NamesFolder& names, StagedImage& staged)
{
    char path[file_name_capacity];
    if (!folder_part(name, path))
        return false;
    if (is_open(names.folder) && std::strcmp(path, names.path) == 0) {
        staged.folder = &names.folder;
    } else {
        if (!open_output_folder(nullptr, path, staged.own_folder))
            return false;
        staged.folder = &staged.own_folder;
    }
    std::strcpy(staged.leaf, name + leaf_offset(name));
    return true;
}

// Moves `staged` from the symbolic link at its name to the name the link points to: a
// folder part in the link's text is opened from the link's own folder.
bool follow_link(StagedImage& staged)
{
    char text[longest_link_text];
    if (!read_link_in_folder(*staged.folder, staged.leaf, text, sizeof text))
        return false;
    const std::size_t leaf_start = leaf_offset(text);
    if (std::strlen(text + leaf_start) >= leaf_capacity)
        return false;
    if (leaf_start > 0) {
        char link_folder[longest_link_text];
        std::memcpy(link_folder, text, leaf_start);
        link_folder[leaf_start] = '\0';
        if (!open_output_folder(staged.folder, link_folder, staged.own_folder))
            return false;
        staged.folder = &staged.own_folder;
    }
    std::strcpy(staged.leaf, text + leaf_start);
    return true;
}

// Follows the links from the name that `staged` is at, in a folder already judged, to the
// name that they finally reach, in `staged.folder` and `staged.leaf`, and learns what
// that name holds: `held`, or nothing at all (a free name, a dangling link), which
// `absent` tells. Each folder that a link leads to is judged before anything in it is
// read, as reading a link can write its access time. Returns `written` when the target
// is found, or why not.
WriteOutcome find_target(StagedImage& staged, const ProtectedInput& input, FileFacts& held, bool& absent)
{
    for (int depth = 0; depth <= deepest_link_chain; ++depth) {
        // A name that ends in a separator names a folder, never a file.
        if (staged.leaf[0] == '\0')
            return WriteOutcome::cannot_open;
        if (!examine_in_folder(*staged.folder, staged.leaf, held)) {
            absent = errno == ENOENT;
            return absent ? WriteOutcome::written : WriteOutcome::cannot_open;
        }
        if (held.kind != FileKind::symbolic_link) {
            absent = false;
            return WriteOutcome::written;
        }
        if (!follow_link(staged))
            return WriteOutcome::cannot_open;
        if (folder_holds_input(*staged.folder, input))
            return WriteOutcome::would_write_input;
    }
    return WriteOutcome::cannot_open;
}

// Writes the image into a file of its own, which does not have the name yet: the file
// is made for this image alone, so that on failure it can be removed without losing
// anybody's data.
WriteOutcome write_staged_file(StagedImage& staged, Staging staging)
{
    // The folder of the names has learnt it already, and a folder reached by a link is
    // judged by now.
    if (staged.folder == &staged.own_folder)
        learn_new_files(staged.own_folder);
    const OutputUse use = staging == Staging::replacement ? OutputUse::replacement : OutputUse::new_name;
    if (!create_output_file(*staged.folder, staged.leaf, use, staged.file))
        return use == OutputUse::new_name && errno == EEXIST ? WriteOutcome::name_taken : WriteOutcome::cannot_open;
    if (!write_all(staged.file.descriptor, staged.data, staged.length)) {
        discard_output_file(*staged.folder, staged.file);
        return WriteOutcome::cannot_write;
    }
    staged.staging = staging;
    return WriteOutcome::written;
}

WriteOutcome commit_new_file(StagedImage& staged)
{
    if (name_output_file(*staged.folder, staged.file, staged.leaf))
        return WriteOutcome::written;
    return errno == EEXIST ? WriteOutcome::name_taken : WriteOutcome::cannot_write;
}

// Whether the file `held` at the name of `staged` is the input, by its identity or, where
// only a path tells files apart, by the name's path.
bool holds_input(const StagedImage& staged, const FileFacts& held, const ProtectedInput& input)
{
    return would_write_input(held, input) || names_input_by_path(*staged.folder, staged.leaf, held, input);
}

// Puts the image of `staged` in the place of the file that its name holds now, `current`,
// unless that has come to be the input, which must never lose a name of its own, an
// image that this run saved under an earlier name, or another file than the one this
// image was staged to replace.
WriteOutcome replace_current_file(StagedImage& staged, const FileFacts& current, const ProtectedInput& input)
{
    WriteOutcome outcome = WriteOutcome::written;
    if (holds_input(staged, current, input))
        outcome = WriteOutcome::would_write_input;
    else if (current.kind == FileKind::regular && holds_saved_image(current.identity, input))
        outcome = WriteOutcome::cannot_open;
    else if (current.kind != FileKind::regular || !is_same_file(current.identity, staged.replaced))
        outcome = WriteOutcome::name_taken;
    if (outcome != WriteOutcome::written) {
        discard_output_file(*staged.folder, staged.file);
        return outcome;
    }
    return replace_with_output_file(*staged.folder, staged.file, staged.leaf) ? WriteOutcome::written
                                                                              : WriteOutcome::cannot_write;
}

// The name is looked at again right before it is replaced: meanwhile it may have changed.
WriteOutcome commit_replacement(StagedImage& staged, const ProtectedInput& input)
{
    FileFacts current;
    if (!examine_in_folder(*staged.folder, staged.leaf, current)) {
        discard_output_file(*staged.folder, staged.file);
        return WriteOutcome::name_taken;
    }
    return replace_current_file(staged, current, input);
}

// A device or a FIFO cannot be replaced by a file: the image goes into it directly.
WriteOutcome write_in_place(const StagedImage& staged, const ProtectedInput& input)
{
    const int descriptor = open_in_place(*staged.folder, staged.leaf);
    if (descriptor < 0)
        return WriteOutcome::cannot_open;
    FileFacts opened;
    WriteOutcome outcome = WriteOutcome::written;
    // A regular file or a folder here has taken the device's place since it was looked
    // at; writing it in place could leave part of an image behind.
    if (!examine_descriptor(descriptor, opened))
        outcome = WriteOutcome::cannot_open;
    else if (opened.kind == FileKind::regular || opened.kind == FileKind::folder)
        outcome = WriteOutcome::name_taken;
    else if (would_write_input(opened, input))
        outcome = WriteOutcome::would_write_input;
    else if (!write_all(descriptor, staged.data, staged.length))
        outcome = WriteOutcome::cannot_write;
    const bool closed = close_written_file(descriptor);
    return outcome == WriteOutcome::written && !closed ? WriteOutcome::cannot_write : outcome;
}

// Whether the image of `staged` can be written before its name is looked at: the name
// must lie in a folder that makes unnamed files, which only the folder of the names has
// learnt, so that a name found taken at the commit has nothing of this image.
bool can_write_before_looking(const StagedImage& staged)
{
    const NewFiles new_files = staged.folder->new_files;
    return staged.leaf[0] != '\0'
        && (new_files == NewFiles::unnamed_linked_by_descriptor || new_files == NewFiles::unnamed_linked_through_proc);
}

// The stage once the image's data is in `staged`. A folder is judged first: nothing is
// made, opened for writing or probed in it before it is known not to lie on the input's
// storage. Then one look at what the name finally reaches decides how the image is staged.
WriteOutcome stage_at_target(
    const char* name, const ProtectedInput& input, const NamesFolder& names, NameLook look, StagedImage& staged)
{
    if (!start_at_name(name, names, staged))
        return WriteOutcome::cannot_open;
    if (folder_holds_input(*staged.folder, input))
        return WriteOutcome::would_write_input;
    if (look == NameLook::when_taken && can_write_before_looking(staged))
        return write_staged_file(staged, Staging::new_file);
    FileFacts held;
    bool absent = false;
    const WriteOutcome target = find_target(staged, input, held, absent);
    if (target != WriteOutcome::written)
        return target;
    if (absent)
        return write_staged_file(staged, Staging::new_file);
    if (holds_input(staged, held, input))
        return WriteOutcome::would_write_input;
    switch (held.kind) {
    case FileKind::regular:
        staged.replaced = held.identity;
        return write_staged_file(staged, Staging::replacement);
    case FileKind::folder:
        return WriteOutcome::cannot_open;
    default:
        staged.staging = Staging::in_place;
        return WriteOutcome::written;
    }
}

} // namespace

const char* message_of(WriteOutcome outcome)
{
    switch (outcome) {
    case WriteOutcome::written:
        break;
    case WriteOutcome::name_taken:
    case WriteOutcome::cannot_open:
        return message_cannot_open;
    case WriteOutcome::cannot_write:
        return message_cannot_write;
    case WriteOutcome::would_write_input:
        return message_would_write_input;
    }
    return nullptr;
}

bool open_names_folder(const char* name, const ProtectedInput& input, NamesFolder& names)
{
    char path[file_name_capacity];
    if (!folder_part(name, path))
        return false;
    if (is_open(names.folder) && std::strcmp(path, names.path) == 0)
        return true;
    names.path[0] = '\0';
    if (!open_output_folder(nullptr, path, names.folder))
        return false;
    std::strcpy(names.path, path);
    // The folder's verdict first, its abilities after: learning them makes a file there.
    if (!folder_holds_input(names.folder, input))
        learn_new_files(names.folder);
    return true;
}

NameLook look_suited_to(const char* name, const NamesFolder& names)
{
    FileFacts held;
    const bool free = !examine_in_folder(names.folder, name + leaf_offset(name), held) && errno == ENOENT;
    return free ? NameLook::when_taken : NameLook::first;
}

StagedImage::~StagedImage() { discard(*this); }

void discard(StagedImage& staged)
{
    if (staged.staging == Staging::new_file || staged.staging == Staging::replacement)
        discard_output_file(*staged.folder, staged.file);
    staged.staging = Staging::nothing;
    staged.name[0] = '\0';
}

WriteOutcome stage(const char* name, const unsigned char* data, std::int32_t length, const ProtectedInput& input,
    const NamesFolder& names, NameLook look, StagedImage& staged)
{
    discard(staged);
    staged.data = data;
    staged.length = length;
    const WriteOutcome outcome = stage_at_target(name, input, names, look, staged);
    if (outcome == WriteOutcome::written)
        std::strcpy(staged.name, name);
    return outcome;
}

WriteOutcome commit(StagedImage& staged, const ProtectedInput& input)
{
    WriteOutcome outcome = WriteOutcome::cannot_open;
    switch (staged.staging) {
    case Staging::new_file:
        outcome = commit_new_file(staged);
        break;
    case Staging::replacement:
        outcome = commit_replacement(staged, input);
        break;
    case Staging::in_place:
        outcome = write_in_place(staged, input);
        break;
    case Staging::nothing:
        break;
    }
    if (outcome == WriteOutcome::written && staged.staging != Staging::in_place)
        remember_saved_image(staged.file.identity, input);
    // Whatever the outcome, the steps above have named or removed the image's file.
    staged.staging = Staging::nothing;
    staged.name[0] = '\0';
    return outcome;
}

std::int32_t write_file(const char* name, const unsigned char* data, std::int32_t length, const ProtectedInput& input,
    const NamesFolder& names, StagedImage& staged, const char*& error_line)
{
    WriteOutcome outcome = WriteOutcome::name_taken;
    for (int attempt = 0; outcome == WriteOutcome::name_taken && attempt < attempts_at_a_changing_name; ++attempt) {
        const bool staged_for_name = staged.staging != Staging::nothing && std::strcmp(staged.name, name) == 0;
        outcome = staged_for_name ? WriteOutcome::written
                                  : stage(name, data, length, input, names, NameLook::first, staged);
        if (outcome == WriteOutcome::written)
            outcome = commit(staged, input);
    }
    error_line = message_of(outcome);
    if (error_line != nullptr)
        write_line(error_line);
    return outcome == WriteOutcome::written ? 0 : -1;
}
