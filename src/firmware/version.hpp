// The bridge's firmware version: six register bytes, 0xFF1 to 0xFF6.
#pragma once

#include "protocol/packet.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace vtx {

inline constexpr uint16_t kVersionRegister = 0xFF1;

struct VersionError {
    uint16_t reg = 0;
    uint32_t status = 0; // the command's result; STATUS_NO_DATA when acknowledged without its byte
};

// Reads the six version registers, stopping at the first that fails. A register acknowledged with
// status 0x00 carries no byte, so it is an error here rather than a made-up digit pair.
[[nodiscard]] std::expected<std::array<uint8_t, 6>, VersionError>
ReadFirmwareVersion(CommandContext& context);

// All six registers, each read whatever the others gave: a byte the bridge did not deliver is
// empty. last is the status of the sixth read.
struct VersionBytes {
    std::array<std::optional<uint8_t>, 6> bytes;
    uint32_t last = 0;
};
[[nodiscard]] VersionBytes ReadVersionBytes(CommandContext& context);

// Twelve lowercase hexadecimal digits.
[[nodiscard]] std::string VersionText(const std::array<uint8_t, 6>& version);
// The same with "--" for a byte that is missing.
[[nodiscard]] std::string VersionText(const std::array<std::optional<uint8_t>, 6>& version);

} // namespace vtx
