#include "protected_input.h"

#include <algorithm>

namespace {

// Adds `device` and its partitions to the devices of `input`.
void add_with_partitions(std::uint64_t device, ProtectedInput& input)
{
    input.devices.push_back(device);
    const std::vector<std::uint64_t> partitions = partitions_of(input.system_root, device);
    input.devices.insert(input.devices.end(), partitions.begin(), partitions.end());
}

// A loop device is its backing file: every other loop device on that file (such as one
// at an offset, where a partition starts) writes the same bytes.
std::vector<std::uint64_t> devices_writing_like(std::uint64_t device, const ProtectedInput& input)
{
    FileIdentity backing;
    if (loop_backing_file(input.system_root, device, backing))
        return loop_devices_backed_by(input.system_root, backing);
    return { device };
}

bool lies_on_input(const std::vector<std::uint64_t>& storage, const ProtectedInput& input)
{
    return std::any_of(storage.begin(), storage.end(), [&](std::uint64_t device) {
        return std::find(input.devices.begin(), input.devices.end(), device) != input.devices.end();
    });
}

// Files of a btrfs subvolume (and some of an overlay) show a device that no mount names.
// Without the mount's number there is then no telling which of these file systems they
// are on, so all of them count: refusing a harmless folder is better than writing onto
// the input.
VolumeVerdicts::Verdict work_out_verdict(std::uint64_t volume, std::uint64_t mount_number, const ProtectedInput& input)
{
    std::vector<std::uint64_t> storage;
    const bool certain = storage_of_file_system(input.system_root, mount_number, volume, storage);
    if (!certain)
        storage = storage_of_unnamed_file_systems(input.system_root);
    return { volume, lies_on_input(storage, input), certain };
}

// Whether a new file on the file system whose files show the device `volume` would land
// on the input's storage. `learn_mount_number` gives the number of its mount, or 0; it
// is asked only when no certain verdict is known yet, since it costs a few calls.
template <typename MountNumber>
bool verdict_on(std::uint64_t volume, MountNumber learn_mount_number, const ProtectedInput& input)
{
    if (input.devices.empty())
        return false;
    VolumeVerdicts& verdicts = *input.verdicts;
    const std::lock_guard<std::mutex> held(verdicts.guard);
    const auto known = std::find_if(verdicts.known.begin(), verdicts.known.end(),
        [&](const VolumeVerdicts::Verdict& verdict) { return verdict.volume == volume; });
    if (known != verdicts.known.end() && known->certain)
        return known->on_input;
    const std::uint64_t mount_number = learn_mount_number();
    // A guess stands until a mount number allows a certain verdict.
    if (known != verdicts.known.end() && mount_number == 0)
        return known->on_input;
    const VolumeVerdicts::Verdict verdict = work_out_verdict(volume, mount_number, input);
    if (known != verdicts.known.end())
        *known = verdict;
    else
        verdicts.known.push_back(verdict);
    return verdict.on_input;
}

std::uint64_t unknown_mount() { return 0; }

} // namespace

ProtectedInput protect_input(const FileFacts& input_facts, const std::string& system_root)
{
    ProtectedInput input;
    input.file = input_facts.identity;
    input.system_root = system_root;
    if (input_facts.kind == FileKind::block_device) {
        for (const std::uint64_t device : devices_writing_like(input_facts.device_number, input))
            add_with_partitions(device, input);
    } else if (input_facts.kind == FileKind::regular) {
        for (const std::uint64_t loop_device : loop_devices_backed_by(system_root, input_facts.identity))
            add_with_partitions(loop_device, input);
    }
    return input;
}

bool would_write_input(const FileFacts& output, const ProtectedInput& input)
{
    if (is_same_file(output.identity, input.file))
        return true;
    // A device node writes to its device, and so to all that a file system on that
    // device would write to.
    if (output.kind == FileKind::block_device && verdict_on(output.device_number, unknown_mount, input))
        return true;
    return verdict_on(output.identity.volume, unknown_mount, input);
}

bool folder_holds_input(const OutputFolder& folder, const ProtectedInput& input)
{
    return verdict_on(
        folder.facts.identity.volume, [&] { return mount_number_of_folder(folder); }, input);
}

bool volume_holds_input(std::uint64_t volume, std::uint64_t mount_number, const ProtectedInput& input)
{
    return verdict_on(
        volume, [&] { return mount_number; }, input);
}
