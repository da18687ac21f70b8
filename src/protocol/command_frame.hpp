// What each command's entry point uses of the frame (command_frame.cpp): only the protocol's own
// files include it.
#pragma once

#include "command.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace vtx::frame {

// The bytes of an argument a command does not use.
inline constexpr uint8_t kFiller1 = 0xCF;
inline constexpr uint8_t kFiller2 = 0xDF;
inline constexpr uint8_t kFiller3 = 0xEF;

struct FrameResult {
    uint32_t status = 0;
    bool polled = false;
    double pollSeconds = 0.0;
};

// The argument bytes of a command that takes none.
[[nodiscard]] std::array<uint8_t, 3> NoArguments();
// Everything a command does once its argument checks passed: fill and seal the packet, send it,
// poll for the answer and apply the command's result rule. The send and the poll form one
// exchange under the reader's lock, so no other exchange on the device can read in between.
[[nodiscard]] FrameResult RunFrame(CommandContext& context, const CommandDefinition& command,
                                   uint8_t cascadeParam1, uint8_t cascadeParam2,
                                   std::array<uint8_t, 3> arguments, const uint8_t* payload,
                                   std::span<uint8_t> answer);
// RunFrame's status.
[[nodiscard]] uint32_t Run(CommandContext& context, CommandId id, uint8_t cascadeParam1,
                           uint8_t cascadeParam2, std::array<uint8_t, 3> arguments,
                           std::span<uint8_t> answer = {}, const uint8_t* payload = nullptr);
// Arguments: a byte and a word, most significant first; a flash address in 128-byte units.
[[nodiscard]] std::array<uint8_t, 3> WordArgument(uint8_t first, uint16_t word);
[[nodiscard]] bool FlashAddressValid(uint32_t romAddress, uint32_t alignment);
[[nodiscard]] std::array<uint8_t, 3> FlashArguments(uint32_t romAddress, bool flashOption);
[[nodiscard]] bool RaidArgumentsValid(uint8_t raidSelector, uint8_t raidIndex);

} // namespace vtx::frame
