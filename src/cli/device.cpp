// Device opening for the subcommands.
#include "cli/device.hpp"

#include "cli/session.hpp"
#include "update/device.hpp"
#include "update/state.hpp"

namespace vtx::cli {

void WarnIfUnfinished(const std::string& device) {
    if (const auto record = UnfinishedUpdate(device)) {
        PrintWarning(UnfinishedWarning(device, *record));
    }
}

std::expected<ContextPtr, Error> OpenForCommand(const std::string& device) {
    WarnIfUnfinished(device);
    return OpenDevice(device);
}

} // namespace vtx::cli
