// The bridge's firmware version: six register bytes, 0xFF1 to 0xFF6.
#pragma once

#include "protocol/packet.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string>

namespace vtx {

inline constexpr uint16_t kVersionRegister = 0xFF1;

struct VersionError {
    uint16_t reg = 0;
    uint32_t status = 0; // the command's result; 0 when the bridge acknowledged without data
};

// Reads the six version registers. A register acknowledged with status 0x00 carries no byte, so
// it is an error here rather than a made-up digit pair.
[[nodiscard]] std::expected<std::array<uint8_t, 6>, VersionError>
ReadFirmwareVersion(CommandContext& context);

// Twelve lowercase hexadecimal digits.
[[nodiscard]] std::string VersionText(const std::array<uint8_t, 6>& version);

} // namespace vtx
