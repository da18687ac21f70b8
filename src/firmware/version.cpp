// Reading and formatting the firmware version.
#include "firmware/version.hpp"

#include <cctype>

#include "base/try.hpp"
#include "firmware/flash_channel.hpp"
#include "protocol/command.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

namespace vtx {
namespace {

// One register by the data rule: its byte, or the status that says why there is none. An answer
// still showing from the previous exchange is never taken for the register's value.
std::expected<uint8_t, uint32_t> ReadRegister(CommandContext& context, uint16_t reg) {
    uint8_t value = 0;
    const uint32_t status = WithFreshAnswer(context, [&] {
        return WithData(context, IFCmdGetRegister(context, kCascadeAll, kCascadeAll, reg, value));
    });
    if (status != 0) {
        return std::unexpected(status);
    }
    return value;
}

} // namespace

std::expected<std::array<uint8_t, 6>, Error> ReadFirmwareVersion(CommandContext& context) {
    // One hold for the six registers: each answer then proves the next one's.
    ExchangeHold hold(context);
    std::array<uint8_t, 6> version{};
    for (uint16_t i = 0; i < version.size(); ++i) {
        const auto reg = static_cast<uint16_t>(kVersionRegister + i);
        const auto value = ReadRegister(context, reg);
        if (!value) {
            const uint32_t status = value.error();
            return std::unexpected(
                Error{.kind = status == STATUS_NO_DATA ? ErrorKind::NoBridge : KindOfStatus(status),
                      .errnum = 0,
                      .message = "reading register " + Hex(reg),
                      .status = status,
                      .flash = std::nullopt});
        }
        version[i] = *value;
    }
    return version;
}

VersionBytes ReadVersionBytes(CommandContext& context) {
    ExchangeHold hold(context);
    VersionBytes read;
    for (uint16_t i = 0; i < read.bytes.size(); ++i) {
        const auto value = ReadRegister(context, static_cast<uint16_t>(kVersionRegister + i));
        if (value) {
            read.bytes[i] = *value;
        }
        // The command's own result: an answer without data is a success by its rule.
        read.last = value ? 0 : (value.error() == STATUS_NO_DATA ? 0 : value.error());
    }
    return read;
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

std::string VersionText(const std::array<std::optional<uint8_t>, 6>& version) {
    std::string text;
    for (const auto& byte : version) {
        char pair[3] = {'-', '-', '\0'};
        if (byte) {
            std::snprintf(pair, sizeof pair, "%02x", *byte);
        }
        text += pair;
    }
    return text;
}

bool IsDowngrade(std::string_view before, std::string_view after) {
    const auto whole = [](std::string_view version) {
        return version.size() == 12 &&
               version.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
    };
    if (!whole(before) || !whole(after)) {
        return false;
    }
    std::string lowBefore(before);
    std::string lowAfter(after);
    for (auto* text : {&lowBefore, &lowAfter}) {
        for (char& c : *text) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return lowAfter < lowBefore;
}

} // namespace vtx
