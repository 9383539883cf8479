#include "protected_input.h"

#include <algorithm>
#include <string>

namespace {

// Adds `device` and its partitions to the devices of `input`.
void add_with_partitions(std::uint64_t device, ProtectedInput& input)
{
    input.devices.push_back(device);
    const std::vector<std::uint64_t> partitions = partitions_of(device);
    input.devices.insert(input.devices.end(), partitions.begin(), partitions.end());
}

bool is_input_device(std::uint64_t device, const ProtectedInput& input)
{
    return std::find(input.devices.begin(), input.devices.end(), device) != input.devices.end();
}

} // namespace

ProtectedInput protect_input(const FileFacts& input_facts)
{
    ProtectedInput input { input_facts.identity, {} };
    if (input_facts.kind == FileKind::block_device) {
        add_with_partitions(input_facts.device_number, input);
    } else if (input_facts.kind == FileKind::regular) {
        for (const std::uint64_t loop_device : loop_devices_backed_by(input_facts.identity))
            add_with_partitions(loop_device, input);
    }
    return input;
}

bool would_write_input(const FileFacts& output, const ProtectedInput& input)
{
    if (is_same_file(output.identity, input.file))
        return true;
    if (input.devices.empty())
        return false;
    return is_input_device(output.identity.volume, input)
        || (output.kind == FileKind::block_device && is_input_device(output.device_number, input));
}

bool folder_holds_input(const FileFacts& folder, const ProtectedInput& input)
{
    return is_input_device(folder.identity.volume, input);
}

bool new_file_would_land_on_input(const char* path, const ProtectedInput& input)
{
    if (input.devices.empty())
        return false;
    const std::string folder = folder_of(path);
    FileFacts facts;
    return examine_path(folder.empty() ? "." : folder.c_str(), facts) && folder_holds_input(facts, input);
}
