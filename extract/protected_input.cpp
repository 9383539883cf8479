#include "protected_input.h"

#include <algorithm>
#include <string>

#include "output_open.h"

namespace {

bool is_input_device(std::uint64_t device, const ProtectedInput& input)
{
    return std::find(input.devices.begin(), input.devices.end(), device) != input.devices.end();
}

} // namespace

bool would_write_input(const FileFacts& output, const ProtectedInput& input)
{
    if (is_same_file(output.identity, input.file))
        return true;
    if (input.devices.empty())
        return false;
    return is_input_device(output.identity.volume, input)
        || (output.kind == FileKind::block_device && is_input_device(output.device_number, input));
}

bool new_file_would_land_on_input(const char* path, const ProtectedInput& input)
{
    if (input.devices.empty())
        return false;
    const std::string folder = folder_of(path);
    FileFacts facts;
    return examine_path(folder.empty() ? "." : folder.c_str(), facts) && is_input_device(facts.identity.volume, input);
}
