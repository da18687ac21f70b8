// Device opening for the subcommands.
#include "cli/device.hpp"
#include "cli/words.hpp"

#include "base/try.hpp"
#include "cli/session.hpp"
#include "discovery/discovery.hpp"
#include "update/bridge_match.hpp"
#include "update/device.hpp"
#include "update/lease.hpp"
#include "update/state.hpp"

namespace vtx::cli {

BridgeRecords WarnIfUnfinished(Session& session, CommandContext& context,
                               const std::string& device) {
    if (const auto holder = DeviceLease::ExclusiveHolder(*context.Reader)) {
        // The record of a running update is open by design; it is no sign of a mixed flash.
        session.Notice("note: " + *holder + " is changing " + device);
        return {};
    }
    BridgeRecords known = UnfinishedOn(session.Access(), session.State(), context, device);
    session.Notices(known.notices);
    for (const auto& notice : OtherBridgeNotices(device, known.otherBridges)) {
        session.Notice("note: " + Words(notice));
    }
    for (const auto& notice : IdenticalBridgeNotices(device, known.identical)) {
        session.Notice("note: " + Words(notice));
    }
    if (known.unfinished) {
        session.Warning(Words(EarlierUpdateOf(device, *known.unfinished, known.unchecked)));
    }
    return known;
}

BridgeRecords WarnIfUnfinished(Session& session, const std::string& device) {
    auto context = session.Access().Open(device);
    if (!context) {
        return {}; // the command that follows opens it and says why it cannot
    }
    return WarnIfUnfinished(session, **context, device);
}

std::expected<ContextPtr, Error> OpenForCommand(Session& session, const std::string& device,
                                                BridgeRecords* known) {
    auto context = VTX_TRY(session.Access().Open(device));
    BridgeRecords found = WarnIfUnfinished(session, *context, device);
    if (known != nullptr) {
        *known = std::move(found);
    }
    return context;
}

} // namespace vtx::cli
