#include "write_file.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "console.h"
#include "messages.h"

namespace {

// How one step of saving an image ended: `done` when it did what it is for (the name's
// target found, judged fit to be written, the image written or named), else why the
// save cannot go on.
enum class WriteOutcome { done, name_changed, cannot_open, cannot_write, would_write_input, given_up };

// Whether numbers can tell the regular file `found` in `folder` from the input: where
// the file system of either may show one file with other numbers, only the bytes can.
bool numbers_tell_from_input(const FileFacts& found, const OutputFolder& folder, const ProtectedInput& input)
{
    return input.kind != FileKind::regular || found.kind != FileKind::regular
        || (folder.numbers_identify_files && input.numbers_identify_file);
}

// Whether the file with the facts `found`, which the name `leaf` in the open `folder`
// reaches, is the input: by identity, by its storage, or, where numbers cannot tell it,
// by holding what the input held when it was loaded (a copy counts too: it cannot be
// told from the input).
bool reaches_input(const FileFacts& found, const OutputFolder& folder, const char* leaf, const ProtectedInput& input)
{
    if (would_write_input(found, input))
        return true;
    if (numbers_tell_from_input(found, folder, input) || found.size != static_cast<std::uint64_t>(input.size))
        return false;
    return may_hold_bytes(folder, leaf, input.bytes, found.size);
}

// --- Saving an image under its name ---------------------------------------------------

// A name can change between the look and the naming (another program, or another name
// of this run that reaches the same file); after this many turns it counts as one that
// cannot be opened.
constexpr int attempts_at_a_changing_name = 3;

// Links may point at links; the kernel gives up after 40, and so does this.
constexpr int deepest_link_chain = 40;

// The longest text of a symbolic link, PATH_MAX with its terminator.
constexpr std::size_t longest_link_text = 4096;

// A stage looks whether to give up after each chunk of this many bytes of an image: an
// interrupt then waits for one chunk's write at most, not for a whole large image.
constexpr std::int32_t chunk_bytes = 1 << 20;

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

bool lies_in_names_folder(const char* name, const NamesFolder& names)
{
    char path[file_name_capacity];
    return is_open(names.folder) && folder_part(name, path) && std::strcmp(path, names.path) == 0;
}

// Where a name leads once its symbolic links are followed, and what it holds there.
struct Target {
    bool in_names_folder = true; ///< Else it lies in `own_folder`, opened for this name alone.
    OutputFolder own_folder;
    char leaf[leaf_capacity] = ""; ///< The name inside that folder.
    FileFacts held = {};
    bool absent = false; ///< The name holds nothing: a free name, or a dangling link.
    bool through_link = false; ///< A symbolic link led here.
};

const OutputFolder& folder_of(const Target& target, const NamesFolder& names)
{
    return target.in_names_folder ? names.folder : target.own_folder;
}

// Puts `target` at the name `name` inside its folder: that of `names` when the name lies
// there, else one opened for it alone.
bool start_at_name(const char* name, const NamesFolder& names, Target& target)
{
    target.in_names_folder = lies_in_names_folder(name, names);
    if (!target.in_names_folder) {
        char path[file_name_capacity];
        if (!folder_part(name, path) || !open_output_folder(nullptr, path, target.own_folder))
            return false;
    }
    std::strcpy(target.leaf, name + leaf_offset(name));
    return true;
}

// Moves `target` from the symbolic link at its name to the name the link points to: a
// folder part in the link's text is opened from the link's own folder.
bool follow_link(Target& target, const NamesFolder& names)
{
    char text[longest_link_text];
    if (!read_link_in_folder(folder_of(target, names), target.leaf, text, sizeof text))
        return false;
    const std::size_t leaf_start = leaf_offset(text);
    if (std::strlen(text + leaf_start) >= leaf_capacity)
        return false;
    if (leaf_start > 0) {
        char link_folder[longest_link_text];
        std::memcpy(link_folder, text, leaf_start);
        link_folder[leaf_start] = '\0';
        if (!open_output_folder(&folder_of(target, names), link_folder, target.own_folder))
            return false;
        target.in_names_folder = false;
    }
    std::strcpy(target.leaf, text + leaf_start);
    target.through_link = true;
    return true;
}

// The links of /proc/PID/fd (and so /dev/fd, /dev/stdout) to a pipe or a socket have a
// text such as "pipe:[4026]", which names no file, yet the system opens the pipe through
// them. When the last link followed, `link_leaf`, led nowhere by its text (which has no
// folder part, so `target` is still in the link's folder), and the system reaches a file
// through it that is neither a regular file nor a folder, `target` is put back on the
// link, holding that file, to be written in place.
bool leads_to_pipe(const char* link_leaf, const NamesFolder& names, Target& target)
{
    FileFacts reached;
    if (link_leaf[0] == '\0' || !examine_through_link(folder_of(target, names), link_leaf, reached)
        || reached.kind == FileKind::regular || reached.kind == FileKind::folder)
        return false;
    std::strcpy(target.leaf, link_leaf);
    target.held = reached;
    target.absent = false;
    return true;
}

// Finds where `name` leads and what it holds there, in `target`. Each folder is judged
// before anything in it is read, as reading a link can write its access time. Returns
// `done` when the target is found, or why not.
WriteOutcome find_target(const char* name, const NamesFolder& names, const ProtectedInput& input, Target& target)
{
    if (!start_at_name(name, names, target))
        return WriteOutcome::cannot_open;
    char link_leaf[leaf_capacity] = ""; // The link last followed, in the folder it left the target in.
    for (int depth = 0; depth <= deepest_link_chain; ++depth) {
        if (folder_holds_input(folder_of(target, names), input))
            return WriteOutcome::would_write_input;
        // A name that ends in a separator names a folder, never a file.
        if (target.leaf[0] == '\0')
            return WriteOutcome::cannot_open;
        if (!examine_in_folder(folder_of(target, names), target.leaf, target.held)) {
            target.absent = errno == ENOENT;
            if (target.absent && leads_to_pipe(link_leaf, names, target))
                return WriteOutcome::done;
            return target.absent ? WriteOutcome::done : WriteOutcome::cannot_open;
        }
        if (target.held.kind != FileKind::symbolic_link)
            return WriteOutcome::done;
        std::strcpy(link_leaf, target.leaf);
        if (!follow_link(target, names))
            return WriteOutcome::cannot_open;
    }
    return WriteOutcome::cannot_open;
}

// A device or a FIFO opened to be written in place, or why it cannot be.
struct InPlace {
    int descriptor;
    WriteOutcome outcome;
};

// Opens the device or FIFO `leaf` in `folder` to write into it directly. A regular file or
// a folder here has taken the device's place since it was looked at: writing it in place
// could leave part of a file behind.
InPlace open_device_in_place(const OutputFolder& folder, const char* leaf, const ProtectedInput& input)
{
    InPlace opened { open_in_place(folder, leaf), WriteOutcome::done };
    if (opened.descriptor < 0)
        return { -1, WriteOutcome::cannot_open };
    FileFacts facts;
    if (!examine_descriptor(opened.descriptor, facts))
        opened.outcome = WriteOutcome::cannot_open;
    else if (facts.kind == FileKind::regular || facts.kind == FileKind::folder)
        opened.outcome = WriteOutcome::name_changed;
    else if (would_write_input(facts, input))
        opened.outcome = WriteOutcome::would_write_input;
    return opened;
}

// Closes what `open_device_in_place` opened, after the writes that ended in `outcome`.
WriteOutcome close_in_place(const InPlace& opened, WriteOutcome outcome)
{
    const bool closed = close_written_file(opened.descriptor);
    return outcome == WriteOutcome::done && !closed ? WriteOutcome::cannot_write : outcome;
}

// A device or a FIFO cannot be replaced by a file: the image goes into it directly.
WriteOutcome write_in_place(const OutputFolder& folder, const char* leaf, const unsigned char* data,
    std::int32_t length, const ProtectedInput& input)
{
    const InPlace opened = open_device_in_place(folder, leaf, input);
    if (opened.descriptor < 0)
        return opened.outcome;
    WriteOutcome outcome = opened.outcome;
    if (outcome == WriteOutcome::done && !write_all(opened.descriptor, data, length))
        outcome = WriteOutcome::cannot_write;
    return close_in_place(opened, outcome);
}

// A file staged aside goes into a device or a FIFO whole, read back in pieces, so that
// no more than a piece of it is in memory.
WriteOutcome copy_in_place(
    const OutputFolder& folder, const char* leaf, const StagedFile& staged, const ProtectedInput& input)
{
    const InPlace opened = open_device_in_place(folder, leaf, input);
    if (opened.descriptor < 0)
        return opened.outcome;
    WriteOutcome outcome = opened.outcome;
    unsigned char piece[64 * 1024];
    for (std::int64_t offset = 0; outcome == WriteOutcome::done;) {
        const std::int64_t got = staged.read(piece, static_cast<std::int32_t>(sizeof piece), offset);
        if (got == 0)
            break;
        if (got < 0 || !write_all(opened.descriptor, piece, static_cast<std::int32_t>(got)))
            outcome = WriteOutcome::cannot_write;
        offset += got;
    }
    return close_in_place(opened, outcome);
}

// The outcome of a failed `commit` or `replace`.
WriteOutcome naming_failed()
{
    return errno == EEXIST || errno == ENOENT ? WriteOutcome::name_changed : WriteOutcome::cannot_write;
}

// The record of the run's images: blocks of 64 KiB, and a filter of 8 Mi bits (1 MiB).
constexpr std::size_t images_per_block = 8192;
constexpr std::size_t filter_words = std::size_t { 1 } << 17;

// The filter's bit for a file's number, from its high bits after a multiplication that
// spreads every bit of the number over them.
std::size_t filter_bit(std::uint64_t index)
{
    return static_cast<std::size_t>((index * 0x9E3779B97F4A7C15U) >> (64 - 23));
}

// The name that the image `image` got: `reference_name` with the rightmost run of digits
// before its last '.' counted up by `image`, as the sequence counts it.
void name_of_image(const char* reference_name, std::size_t image, FileName& name)
{
    std::strcpy(name, reference_name);
    const char* extension = std::strrchr(name, '.');
    std::size_t position = extension != nullptr ? static_cast<std::size_t>(extension - name) : std::strlen(name);
    while (position > 0 && !std::isdigit(static_cast<unsigned char>(name[position - 1])))
        --position;
    for (std::size_t carry = image; position > 0 && std::isdigit(static_cast<unsigned char>(name[position - 1]));
         --position) {
        const std::size_t digit = static_cast<std::size_t>(name[position - 1] - '0') + carry;
        name[position - 1] = static_cast<char>('0' + digit % 10);
        carry = digit / 10;
    }
}

// The images of the run so far, which the record knows.
std::size_t earlier_images(const OutputNames& names) { return static_cast<std::size_t>(names.image_count); }

// Learns the facts of the file that the image `image` holds under its own name, reached
// through the names' folder that the run holds where the name lies in it, so that the
// folder renamed meanwhile (by another program) still leads to the image.
bool examine_image_file(const OutputNames& names, std::size_t image, FileFacts& facts)
{
    FileName name;
    name_of_image(names.reference_name, image, name);
    if (lies_in_names_folder(name, names.folder))
        return examine_through_link(names.folder.folder, name + leaf_offset(name), facts);
    return examine_path(name, facts);
}

// Reads the numbers of the files that the images not known yet hold under their own
// names, on the loop, once each. Throws std::bad_alloc, before anything is named, when
// there is no memory for them.
void learn_image_files(OutputNames& names)
{
    RunImages& images = names.images;
    if (!images.filter)
        images.filter = std::make_unique<std::uint64_t[]>(filter_words);
    for (; images.known < earlier_images(names); ++images.known) {
        if (images.known == images.blocks.size() * images_per_block) {
            images.blocks.reserve(images.blocks.size() + 1);
            images.blocks.push_back(std::make_unique<std::uint64_t[]>(images_per_block));
        }
        FileFacts facts;
        const std::uint64_t index = examine_image_file(names, images.known, facts) ? facts.identity.index : 0;
        images.blocks[images.known / images_per_block][images.known % images_per_block] = index;
        const std::size_t bit = filter_bit(index);
        images.filter[bit / 64] |= std::uint64_t { 1 } << (bit % 64);
    }
}

// Whether the regular file `leaf` in `folder`, of `length` bytes, may be an earlier image
// of this run on a file system whose numbers may not tell files apart: each image's file,
// under its own name, is asked for its length, and one of the same length for its bytes.
// A file that holds an earlier image's bytes cannot be told from that image's file.
bool may_be_earlier_image(const OutputFolder& folder, const char* leaf, std::uint64_t length, const OutputNames& names)
{
    for (std::size_t image = 0; image < earlier_images(names); ++image) {
        FileName name;
        name_of_image(names.reference_name, image, name);
        FileFacts facts;
        if (examine_image_file(names, image, facts) && facts.kind == FileKind::regular && facts.size == length
            && may_hold_same_bytes(folder, leaf, name))
            return true;
    }
    return false;
}

// Whether the regular file `found`, which `target` reaches in `folder`, holds an earlier
// image of this run under that image's own name (followed through its links). The record
// knows the files by their numbers only, and a number whose file was removed (by another
// program) can come back with a new file; where the numbers of `found` or of an image's
// file may not tell files apart, the bytes are asked.
bool is_earlier_image(const FileFacts& found, const Target& target, const OutputFolder& folder, OutputNames& names)
{
    RunImages& images = names.images;
    if (!images.names_alias && !target.through_link && target.in_names_folder && found.names == 1)
        return false;
    if (std::find(images.older_files.begin(), images.older_files.end(), found.identity) != images.older_files.end())
        return false;
    if (!folder.numbers_identify_files || images.numbers_may_mislead)
        return may_be_earlier_image(folder, target.leaf, found.size, names);
    learn_image_files(names);
    const std::size_t bit = filter_bit(found.identity.index);
    if ((images.filter[bit / 64] & (std::uint64_t { 1 } << (bit % 64))) == 0)
        return false;
    for (std::size_t image = 0; image < earlier_images(names); ++image) {
        if (images.blocks[image / images_per_block][image % images_per_block] != found.identity.index)
            continue;
        FileFacts facts;
        if (examine_image_file(names, image, facts) && facts.identity == found.identity)
            return true;
    }
    return false;
}

// Whether `found` is one of the files that the run keeps off its images.
bool is_kept_file(const FileFacts& found, const OutputNames& names)
{
    const std::vector<FileIdentity>& kept = names.images.kept_files;
    return std::find(kept.begin(), kept.end(), found.identity) != kept.end();
}

// Judges what `target` holds: never the input, an image of this run, a file the run
// keeps for itself or a folder. Returns `done` when it may be written.
WriteOutcome judge_target(const Target& target, OutputNames& names, const NamesFolder& folder)
{
    const OutputFolder& at = folder_of(target, folder);
    if (target.absent)
        return WriteOutcome::done;
    if (reaches_input(target.held, at, target.leaf, names.input))
        return WriteOutcome::would_write_input;
    if (target.held.kind == FileKind::folder
        || (target.held.kind == FileKind::regular
            && (is_kept_file(target.held, names) || is_earlier_image(target.held, target, at, names))))
        return WriteOutcome::cannot_open;
    return WriteOutcome::done;
}

// Whether `target` is nothing or a regular file in the names' folder, where a staged file
// made there can take the name.
bool leads_to_file_in_names_folder(const Target& target)
{
    return target.in_names_folder && (target.absent || target.held.kind == FileKind::regular);
}

// In a fresh folder nearly every name is free: the staged file is linked under the name
// at once, and only a name that holds a file is looked at. Returns `name_changed` when
// the name must be looked at.
WriteOutcome link_before_looking(const char* name, NamesFolder& folder, StagedFile& staged)
{
    if (staged.commit(folder.folder, name + leaf_offset(name)))
        return WriteOutcome::done;
    if (errno != EEXIST)
        return WriteOutcome::cannot_write;
    folder.last_name_free = false;
    return WriteOutcome::name_changed;
}

// Writes the `length` bytes at `data` into the file just made in `staged`, in chunks,
// giving up between two of them once `give_up` says so: `staged` then holds nothing, as
// after a failure.
WriteOutcome write_in_chunks(
    const unsigned char* data, std::int32_t length, const std::function<bool()>& give_up, StagedFile& staged)
{
    for (std::int32_t offset = 0; offset < length; offset += chunk_bytes) {
        if (offset > 0 && give_up()) {
            staged = StagedFile();
            return WriteOutcome::given_up;
        }
        if (!staged.write(data + offset, std::min(chunk_bytes, length - offset))) {
            staged = StagedFile();
            return WriteOutcome::cannot_write;
        }
    }
    return WriteOutcome::done;
}

// Opens in `folder` the folder of the images' names, where a file that goes into a device
// or a FIFO at the end waits meanwhile, and makes `staged` there: only an unnamed file,
// which leaves nothing behind however the run ends, in a folder that does not lie on the
// input's storage.
bool stage_aside(const OutputNames& names, NamesFolder& folder, StagedFile& staged)
{
    folder.path[0] = '\0';
    folder.last_name_free = false;
    if (!folder_part(names.reference_name, folder.path) || !open_output_folder(nullptr, folder.path, folder.folder)
        || folder_holds_input(folder.folder, names.input))
        return false;
    learn_new_files(folder.folder);
    const NewFiles made = folder.folder.new_files;
    return (made == NewFiles::unnamed_linked_by_descriptor || made == NewFiles::unnamed_linked_through_proc)
        && staged.create(folder.folder, "");
}

// Finds where `name` leads, into `target`, and judges what it holds there.
WriteOutcome find_and_judge(const char* name, OutputNames& names, const NamesFolder& folder, Target& target)
{
    const WriteOutcome found = find_target(name, folder, names.input, target);
    return found == WriteOutcome::done ? judge_target(target, names, folder) : found;
}

// Looks once at where `name` leads, into `target`, and judges once what it holds, for
// an image: the folder's hint and the record learn what the look found.
WriteOutcome look_and_judge(const char* name, OutputNames& names, NamesFolder& folder, Target& target)
{
    const WriteOutcome found = find_target(name, folder, names.input, target);
    if (found != WriteOutcome::done)
        return found;
    folder.last_name_free = target.absent && target.in_names_folder;
    names.images.names_alias = names.images.names_alias || target.through_link || !target.in_names_folder;
    names.images.numbers_may_mislead
        = names.images.numbers_may_mislead || !folder_of(target, folder).numbers_identify_files;
    return judge_target(target, names, folder);
}

// Gives `staged` the name of `target` in `at`: links it where the name is free, else
// puts it in the place of the file there. A file staged outside the names' folder is
// discarded when its naming fails.
WriteOutcome name_staged(const Target& target, const OutputFolder& at, StagedFile& staged)
{
    const bool named
        = target.absent ? staged.commit(at, target.leaf) : staged.replace(at, target.leaf, target.held.identity);
    if (named)
        return WriteOutcome::done;
    const WriteOutcome failed = naming_failed();
    if (!target.in_names_folder)
        staged = StagedFile();
    return failed;
}

// One turn of saving an image under `name`: the name is looked at once, what it holds
// judged once, and then, by what it holds, the staged file named or put in its place,
// or the image written in place.
WriteOutcome save_under_name(const char* name, const unsigned char* data, std::int32_t length, ImageSave& save)
{
    NamesFolder& folder = save.folder;
    StagedFile& staged = save.staged;
    if (folder.last_name_free && staged.holds_file() && staged.is_unnamed() && lies_in_names_folder(name, folder)) {
        const WriteOutcome linked = link_before_looking(name, folder, staged);
        if (linked != WriteOutcome::name_changed)
            return linked;
    }
    Target target;
    const WriteOutcome judged = look_and_judge(name, save.names, folder, target);
    if (judged != WriteOutcome::done)
        return judged;
    const OutputFolder& at = folder_of(target, folder);
    if (!target.absent && target.held.kind != FileKind::regular) {
        staged = StagedFile();
        return write_in_place(at, target.leaf, data, length, save.names.input);
    }
    // A file staged ahead lies in the names' folder: a name that leads elsewhere gets a
    // file of its own there.
    if (!staged.holds_file() || !target.in_names_folder) {
        if (!staged.create(at, target.leaf))
            return WriteOutcome::cannot_open;
        const WriteOutcome staging = write_in_chunks(data, length, save.give_up, staged);
        if (staging != WriteOutcome::done)
            return staging;
    }
    return name_staged(target, at, staged);
}

// Runs `turn` at a name until it no longer finds the name changed meanwhile, or has
// found it changed too often.
template <typename Turn> WriteOutcome turns_at_name(Turn&& turn)
{
    WriteOutcome outcome = WriteOutcome::name_changed;
    for (int attempt = 0; outcome == WriteOutcome::name_changed && attempt < attempts_at_a_changing_name; ++attempt)
        outcome = turn();
    return outcome;
}

// The error line that tells `outcome`, or nullptr: none for a step that was done or
// gave up.
const char* message_of(WriteOutcome outcome)
{
    switch (outcome) {
    case WriteOutcome::done:
    case WriteOutcome::given_up:
        break;
    case WriteOutcome::name_changed:
    case WriteOutcome::cannot_open:
        return message_cannot_open;
    case WriteOutcome::cannot_write:
        return message_cannot_write;
    case WriteOutcome::would_write_input:
        return message_would_write_input;
    }
    return nullptr;
}

// Prints the error line of `outcome`, if any, and returns it.
const char* report(WriteOutcome outcome)
{
    const char* line = message_of(outcome);
    if (line != nullptr)
        write_line(line);
    return line;
}

// Opens in `folder` the folder of the output name `name`, unless it is open there
// already, and learns how it makes new files unless it lies on the storage of the input
// of `names`. Returns false when the folder cannot be opened.
bool open_names_folder(const char* name, OutputNames& names, NamesFolder& folder)
{
    char path[file_name_capacity];
    if (!folder_part(name, path))
        return false;
    if (is_open(folder.folder) && std::strcmp(path, folder.path) == 0)
        return true;
    // The names have moved from one folder to another, which may be the first by a link.
    names.images.names_alias = names.images.names_alias || is_open(folder.folder);
    folder.path[0] = '\0';
    folder.last_name_free = false;
    if (!open_output_folder(nullptr, path, folder.folder))
        return false;
    std::strcpy(folder.path, path);
    // The folder's verdict first, its abilities after: learning them makes a file there.
    if (!folder_holds_input(folder.folder, names.input))
        learn_new_files(folder.folder);
    return true;
}

// Keeps every image of the run out of the file that `staged` holds, one of the run's own
// that gets its name at the end: a name that reaches it is refused as one that cannot be
// opened.
void keep_off_images(const StagedFile& staged, OutputNames& names)
{
    FileFacts facts;
    if (staged.examine(facts))
        names.images.kept_files.push_back(facts.identity);
}

// Gives the whole file `staged`, staged in the folder of `name`, the name, looked at and
// judged again: a name that has come to lead elsewhere than that folder's regular file
// or nothing is refused as one that cannot be opened.
WriteOutcome name_whole_file(const char* name, OutputNames& names, NamesFolder& folder, StagedFile& staged)
{
    Target target;
    WriteOutcome outcome = find_and_judge(name, names, folder, target);
    if (outcome == WriteOutcome::done && !leads_to_file_in_names_folder(target))
        outcome = WriteOutcome::cannot_open;
    if (outcome == WriteOutcome::done)
        outcome = name_staged(target, folder_of(target, folder), staged);
    return outcome;
}

// Writes the whole of `staged`, made aside, into the device or FIFO that `name` leads
// to, looked at and judged again: a name that has come to lead to a file or to nothing
// is refused as one that cannot be opened.
WriteOutcome copy_staged_in_place(const char* name, OutputNames& names, NamesFolder& folder, const StagedFile& staged)
{
    Target target;
    WriteOutcome outcome = find_and_judge(name, names, folder, target);
    // A name that has come to hold a file or nothing would get part of a report, had
    // this run died in the middle of the copy.
    if (outcome == WriteOutcome::done && (target.absent || target.held.kind == FileKind::regular))
        outcome = WriteOutcome::cannot_open;
    if (outcome == WriteOutcome::done)
        outcome = copy_in_place(folder_of(target, folder), target.leaf, staged, names.input);
    return outcome == WriteOutcome::name_changed ? WriteOutcome::cannot_open : outcome;
}

// Whether workers can stage the images for `name` and the names after it in the names'
// folder: it is open and makes unnamed files, the names stay in it, and `name` is no
// symbolic link.
bool can_stage_ahead(const char* name, const OutputNames& names)
{
    const NewFiles new_files = names.folder.folder.new_files;
    if (!lies_in_names_folder(name, names.folder)
        || (new_files != NewFiles::unnamed_linked_by_descriptor && new_files != NewFiles::unnamed_linked_through_proc))
        return false;
    // A batch whose first name is a link is taken to lead into another folder, as its
    // names do that are linked one by one.
    FileFacts first;
    if (examine_in_folder(names.folder.folder, name + leaf_offset(name), first)
        && first.kind == FileKind::symbolic_link)
        return false;
    return names.stay_in_one_folder;
}

} // namespace

bool prepare_names_folder(const char* name, OutputNames& names)
{
    return open_names_folder(name, names, names.folder) && can_stage_ahead(name, names);
}

bool stage_image(const OutputFolder& folder, const unsigned char* data, std::int32_t length,
    const std::function<bool()>& give_up, StagedFile& staged)
{
    return staged.create(folder, "") && write_in_chunks(data, length, give_up, staged) == WriteOutcome::done;
}

std::int32_t write_file(const char* name, const unsigned char* data, std::int32_t length, ImageSave& save)
{
    const WriteOutcome outcome = turns_at_name([&] { return save_under_name(name, data, length, save); });
    save.error_line = report(outcome);
    return outcome == WriteOutcome::done ? 0 : -1;
}

bool FileNamedAtEnd::stage(const char* name, OutputNames& names)
{
    name_ = name;
    file_ = StagedFile();
    WriteOutcome outcome = WriteOutcome::cannot_open;
    Target target;
    if (open_names_folder(name, names, folder_))
        outcome = find_and_judge(name, names, folder_, target);
    if (outcome == WriteOutcome::done && leads_to_file_in_names_folder(target)
        && !file_.create(folder_.folder, target.leaf))
        outcome = WriteOutcome::cannot_open;
    if (report(outcome) != nullptr)
        return false;
    at_ = StagedAt::nowhere;
    if (file_.holds_file()) {
        at_ = StagedAt::name;
        // Saving over the file there at the end then needs no look at the images' files.
        if (!target.absent)
            names.images.older_files.push_back(target.held.identity);
    } else if (!target.absent && target.held.kind != FileKind::folder && stage_aside(names, folder_, file_)) {
        at_ = StagedAt::aside;
    }
    keep_off_images(file_, names);
    return true;
}

void FileNamedAtEnd::stage_beside(StagedFile& beside, OutputNames& names) const
{
    if (!file_.holds_file() || !beside.create(folder_.folder, name_ + leaf_offset(name_)))
        return;
    keep_off_images(beside, names);
}

std::int32_t FileNamedAtEnd::save(const std::string& text, OutputNames& names)
{
    // The name is none of the sequence's, so it may be any image's own name.
    names.images.names_alias = true;
    const char* error_line = nullptr;
    switch (at_) {
    case StagedAt::name:
        error_line = report(turns_at_name([&] { return name_whole_file(name_, names, folder_, file_); }));
        break;
    case StagedAt::aside:
        error_line = report(copy_staged_in_place(name_, names, folder_, file_));
        break;
    case StagedAt::nowhere: {
        // What was written before the end is not given up for an interrupt that came meanwhile.
        ImageSave save { names, folder_, [] { return false; }, file_ };
        write_file(
            name_, reinterpret_cast<const unsigned char*>(text.data()), static_cast<std::int32_t>(text.size()), save);
        error_line = save.error_line;
        break;
    }
    }
    if (error_line != nullptr)
        return -1;
    // An unnamed file that got its name is closed here, where its close can still fail.
    if (!file_.close()) {
        write_line(message_cannot_write);
        return -1;
    }
    return 0;
}
