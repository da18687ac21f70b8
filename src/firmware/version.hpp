// The bridge's firmware version: six register bytes, 0xFF1 to 0xFF6.
#pragma once

#include "base/error.hpp"

#include "protocol/packet.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vtx {

inline constexpr uint16_t kVersionRegister = 0xFF1;

// Reads the six version registers, stopping at the first that fails. A register acknowledged with
// status 0x00 carries no byte, so it is an error here rather than a made-up digit pair. The
// error's status is the command's result (STATUS_NO_DATA for a register without its byte), and
// its message names only what failed ("reading register 0xFF1"): the caller knows the device and
// what to advise.
[[nodiscard]] std::expected<std::array<uint8_t, 6>, Error>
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

// Whether the version after is lower than the one before: a downgrade. Only two whole versions
// (twelve hexadecimal digits, highest byte first, so their text order is their number order)
// are compared; anything else is no downgrade.
[[nodiscard]] bool IsDowngrade(std::string_view before, std::string_view after);

} // namespace vtx
