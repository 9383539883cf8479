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
