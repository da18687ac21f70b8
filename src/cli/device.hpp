// Opening a device for a subcommand: the update layer's checks, plus the warning about an earlier
// update of that device that left its flash mixed.
#pragma once

#include "base/error.hpp"
#include "cli/session.hpp"
#include "protocol/packet.hpp"
#include "update/bridge_match.hpp"

#include <expected>
#include <string>

namespace vtx::cli {

// Warns when an update of the bridge on device failed, was interrupted or never finished (told by
// its flash, wherever it was recorded), and notes records at the node that are other bridges'.
// Gives what it found.
BridgeRecords WarnIfUnfinished(Session& session, const std::string& device);
// The same for the device open in context, read through it alone.
BridgeRecords WarnIfUnfinished(Session& session, CommandContext& context,
                               const std::string& device);

// WarnIfUnfinished, then a read-only context on the device; known, when given, gets what
// WarnIfUnfinished found.
[[nodiscard]] std::expected<ContextPtr, Error>
OpenForCommand(Session& session, const std::string& device, BridgeRecords* known = nullptr);

} // namespace vtx::cli
