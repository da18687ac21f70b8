// Device opening for the subcommands.
#include "cli/device.hpp"

#include "cli/session.hpp"
#include "update/device.hpp"
#include "update/lease.hpp"
#include "update/state.hpp"

namespace vtx::cli {

void WarnIfUnfinished(const std::string& device) {
    if (const auto holder = DeviceLease::ExclusiveHolder(device)) {
        // The record of a running update is open by design; it is no sign of a mixed flash.
        PrintNotice("note: " + *holder + " is running");
        return;
    }
    if (const auto record = UnfinishedUpdate(device)) {
        PrintWarning(UnfinishedWarning(device, *record));
    }
}

std::expected<ContextPtr, Error> OpenForCommand(const std::string& device) {
    WarnIfUnfinished(device);
    return OpenDevice(device);
}

} // namespace vtx::cli
