// Opening a device for a subcommand: the update layer's checks, plus the warning about an earlier
// update of that device that left its flash mixed.
#pragma once

#include "base/error.hpp"
#include "protocol/packet.hpp"

#include <expected>
#include <string>

namespace vtx::cli {

// Warns when the latest update of device failed, was interrupted or never finished.
void WarnIfUnfinished(const std::string& device);

// WarnIfUnfinished, then a read-only context on the device.
[[nodiscard]] std::expected<ContextPtr, Error> OpenForCommand(const std::string& device);

} // namespace vtx::cli
