// Reading and formatting the firmware version.
#include "firmware/version.hpp"

#include "protocol/command.hpp"
#include "protocol/status.hpp"

#include <cstdio>

namespace vtx {

std::expected<std::array<uint8_t, 6>, VersionError> ReadFirmwareVersion(CommandContext& context) {
    std::array<uint8_t, 6> version{};
    for (uint16_t i = 0; i < version.size(); ++i) {
        const auto reg = static_cast<uint16_t>(kVersionRegister + i);
        const uint32_t status =
            IFCmdGetRegister(context, kCascadeAll, kCascadeAll, reg, version[i]);
        if (status != 0 || context.AckStatus != STATUS_BRIDGE_20) {
            return std::unexpected(VersionError{reg, status});
        }
    }
    return version;
}

std::string VersionText(const std::array<uint8_t, 6>& version) {
    std::string text;
    for (uint8_t byte : version) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

} // namespace vtx
