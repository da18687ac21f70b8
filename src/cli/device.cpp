// Device opening for the subcommands.
#include "cli/device.hpp"
#include "cli/words.hpp"

#include "cli/session.hpp"
#include "discovery/discovery.hpp"
#include "update/bridge_match.hpp"
#include "update/device.hpp"
#include "update/lease.hpp"
#include "update/state.hpp"

namespace vtx::cli {

// Asks for an exclusive lease holder first and reads the update records only when there is none.
// The findings reach the user as notes, except an unfinished update, which is a warning; none of
// them stops the command.
BridgeRecords WarnIfUnfinished(Session& session, const std::string& device) {
    if (const auto holder = DeviceLease::ExclusiveHolder(device)) {
        // The record of a running update is open by design; it is no sign of a mixed flash.
        session.Notice("note: " + *holder + " is running");
        return {};
    }
    BridgeRecords known = UnfinishedOn(SystemDevices(), device);
    session.Notices(known.notices);
    for (const auto& other : known.otherBridges) {
        session.Notice("note: " + Words(OtherBridgeNotice(device, other)));
    }
    for (const auto& record : known.identical) {
        session.Notice("note: " + Words(IdenticalBridgeNotice(record)));
    }
    if (known.unfinished) {
        session.Warning(Words(EarlierUpdateOf(device, *known.unfinished, known.unchecked)));
    }
    return known;
}

std::expected<ContextPtr, Error> OpenForCommand(Session& session, const std::string& device,
                                                BridgeRecords* known) {
    // The check runs before the open, so its notes and warning are out even when Open fails and
    // the caller gets only the error.
    BridgeRecords found = WarnIfUnfinished(session, device);
    if (known != nullptr) {
        *known = std::move(found);
    }
    return SystemDevices().Open(device);
}

} // namespace vtx::cli
