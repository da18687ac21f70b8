// The bridge's flash as the firmware layer and the update engine use it: read a chunk, erase a
// sector, write a chunk, ask the capabilities. Written once over the bridge's commands, so every
// caller gets the same retry rule, the same guard against an answer still showing from the
// previous exchange, and the same words for a failure. This is where a command's status becomes
// an Error.
#pragma once

#include <cstdio>

#include "base/error.hpp"
#include "protocol/command.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace vtx {

inline constexpr size_t kCapabilitiesSize = 47;
using CapabilitiesAnswer = std::array<uint8_t, kCapabilitiesSize>;

// Issues a command up to three times, again at once while it returns non-zero; the last status
// decides.
template <class Command>
[[nodiscard]] uint32_t WithRetries(CommandContext& context, Command&& command) {
    uint32_t status = 0;
    for (int issue = 0; issue < 3; ++issue) {
        if (issue > 0) {
            char text[48];
            std::snprintf(text, sizeof text, "try %d after status 0x%02X", issue + 1, status);
            context.Reader->Mark("resend", text);
        }
        status = command();
        if (status == 0) {
            break;
        }
    }
    return status;
}

// Words for a failed command's status: "status 0xE0, STATUS_BRIDGE_E0", or what STATUS_NO_DATA
// means.
[[nodiscard]] std::string DescribeStatus(uint32_t status);

// The kind of failure a command's last status is: no bridge answered (NoBridge), the disk could
// not be read (Device), or the bridge refused or gave no data (Bridge).
[[nodiscard]] ErrorKind KindOfStatus(uint32_t status);

class FlashChannel {
  public:
    // Borrows the context for its lifetime; flashOption is the option bit of every flash command
    // (the shells never set it).
    explicit FlashChannel(CommandContext& context, bool flashOption = false)
        : context_(context), flashOption_(flashOption) {}

    // Each operation is issued by the retry rule. A failure carries the last status, the flash
    // step and address, and a message such as "writing flash at 0x1080 failed three times
    // (status 0xE0, STATUS_BRIDGE_E0)". An erase or a write that failed counts as a change of the
    // flash: a refused command may still have been carried out.
    [[nodiscard]] std::expected<void, Error> ReadChunk(uint32_t address,
                                                       std::span<uint8_t, kChunkSize> destination);
    [[nodiscard]] std::expected<void, Error> EraseSector(uint32_t address);
    [[nodiscard]] std::expected<void, Error> WriteChunk(uint32_t address,
                                                        std::span<const uint8_t, kChunkSize> bytes);
    // The capabilities answer with its data.
    [[nodiscard]] std::expected<CapabilitiesAnswer, Error> Capabilities();

    [[nodiscard]] CommandContext& Context() { return context_; }

  private:
    CommandContext& context_;
    bool flashOption_;
};

} // namespace vtx
