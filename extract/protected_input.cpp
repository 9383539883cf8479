#include "protected_input.h"

#include <algorithm>

namespace {

// Adds the `found` devices to those of `input`, and whether they were all.
void add_devices(const DeviceList& found, ProtectedInput& input)
{
    input.devices.insert(input.devices.end(), found.devices.begin(), found.devices.end());
    input.devices_complete = input.devices_complete && found.complete;
}

// Adds `device` and its partitions to the devices of `input`.
void add_with_partitions(std::uint64_t device, ProtectedInput& input)
{
    input.devices.push_back(device);
    add_devices(partitions_of(input.system_root, device), input);
}

// A loop device is its backing file: every other loop device on that file (such as one
// at an offset, where a partition starts) writes the same bytes.
DeviceList devices_writing_like(std::uint64_t device, const ProtectedInput& input)
{
    if (!is_loop_device(input.system_root, device))
        return { { device }, true };
    FileIdentity backing;
    if (!loop_backing_file(input.system_root, device, backing))
        return { { device }, false };
    DeviceList loops = loop_devices_backed_by(input.system_root, backing);
    if (std::find(loops.devices.begin(), loops.devices.end(), device) == loops.devices.end())
        loops.devices.push_back(device);
    return loops;
}

bool lies_on_input(const std::vector<std::uint64_t>& storage, const ProtectedInput& input)
{
    return std::any_of(storage.begin(), storage.end(), [&](std::uint64_t device) {
        return std::find(input.devices.begin(), input.devices.end(), device) != input.devices.end();
    });
}

// Where the input's devices or the file system's are not all known, the file system
// may lie on the input, and counts as lying there, unless it plainly does not: it lies
// on no block device at all (tmpfs), or it holds the input file itself, which no storage
// that the file backs can.
bool may_lie_on_input(std::uint64_t volume, const DeviceList& storage, const ProtectedInput& input)
{
    if (input.devices_complete && storage.complete)
        return false;
    if (storage.complete && storage.devices.empty())
        return false;
    return !(input.kind == FileKind::regular && volume == input.file.volume);
}

// Files of a btrfs subvolume (and some of an overlay) show a device that no mount names.
// Without the mount's number there is then no telling which of these file systems they
// are on, so all of them count: refusing a harmless folder is better than writing onto
// the input.
ProtectedInput::VolumeVerdicts::Verdict work_out_verdict(
    std::uint64_t volume, std::uint64_t mount_number, const ProtectedInput& input)
{
    DeviceList storage;
    const bool certain = storage_of_file_system(input.system_root, mount_number, volume, storage);
    if (!certain)
        storage = storage_of_unnamed_file_systems(input.system_root);
    const bool on_input = lies_on_input(storage.devices, input) || may_lie_on_input(volume, storage, input);
    return { volume, on_input, certain };
}

// Whether a new file on the file system whose files show the device `volume` would land
// on the input's storage. `learn_mount_number` gives the number of its mount, or 0; it
// is asked only when no certain verdict is known yet, since it costs a few calls.
template <typename MountNumber>
bool verdict_on(std::uint64_t volume, MountNumber learn_mount_number, const ProtectedInput& input)
{
    if (input.devices.empty() && input.devices_complete)
        return false;
    ProtectedInput::VolumeVerdicts& verdicts = *input.verdicts;
    const auto known = std::find_if(verdicts.known.begin(), verdicts.known.end(),
        [&](const ProtectedInput::VolumeVerdicts::Verdict& verdict) { return verdict.volume == volume; });
    if (known != verdicts.known.end() && known->certain)
        return known->on_input;
    const std::uint64_t mount_number = learn_mount_number();
    // A guess stands until a mount number allows a certain verdict.
    if (known != verdicts.known.end() && mount_number == 0)
        return known->on_input;
    const ProtectedInput::VolumeVerdicts::Verdict verdict = work_out_verdict(volume, mount_number, input);
    if (known != verdicts.known.end())
        *known = verdict;
    else
        verdicts.known.push_back(verdict);
    return verdict.on_input;
}

std::uint64_t unknown_mount() { return 0; }

} // namespace

ProtectedInput protect_input(const FileFacts& input_facts, const char* name, const unsigned char* bytes,
    std::int32_t size, const std::string& system_root)
{
    ProtectedInput input;
    input.file = input_facts.identity;
    input.kind = input_facts.kind;
    input.system_root = system_root;
    DeviceList writing_devices;
    if (input_facts.kind == FileKind::block_device)
        writing_devices = devices_writing_like(input_facts.device_number, input);
    else if (input_facts.kind == FileKind::regular)
        writing_devices = loop_devices_backed_by(system_root, input_facts.identity);
    input.devices_complete = writing_devices.complete;
    for (const std::uint64_t device : writing_devices.devices)
        add_with_partitions(device, input);
    if (input_facts.kind == FileKind::regular || input_facts.kind == FileKind::block_device)
        add_devices(fuse_file_systems_served_from(system_root, input_facts, input.devices), input);
    input.numbers_identify_file = !numbers_may_not_identify_files(name);
    input.bytes = bytes;
    input.size = size;
    return input;
}

// Whether a new file in the open folder `folder` would land on the input's storage.
bool folder_holds_input(const OutputFolder& folder, const ProtectedInput& input)
{
    return verdict_on(
        folder.facts.identity.volume, [&] { return mount_number_of_folder(folder); }, input);
}

bool would_write_input(const FileFacts& output, const ProtectedInput& input)
{
    if (output.identity == input.file)
        return true;
    // A device node writes to its device, and so to all that a file system on that
    // device would write to.
    if (output.kind == FileKind::block_device && verdict_on(output.device_number, unknown_mount, input))
        return true;
    return verdict_on(output.identity.volume, unknown_mount, input);
}

bool volume_holds_input(std::uint64_t volume, std::uint64_t mount_number, const ProtectedInput& input)
{
    return verdict_on(
        volume, [&] { return mount_number; }, input);
}
