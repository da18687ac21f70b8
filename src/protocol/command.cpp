// The seventeen commands: each one's own argument checks and result, through the frame
// (command_frame.cpp).
#include "command.hpp"
#include "command_frame.hpp"

#include <cstdio>

#include "ack.hpp"
#include "console.hpp"
#include "status.hpp"

#include <algorithm>
#include <mutex>

namespace vtx {

using namespace frame;

// Tells a command that was merely answered from one answered with STATUS_BRIDGE_20. A status that
// is already nonzero passes through unchanged, so an earlier failure is not hidden behind
// STATUS_NO_DATA. It reads the AckStatus left in the context, so it must run before another
// command on that context replaces it.
uint32_t WithData(const CommandContext& context, uint32_t status) {
    return status == 0 && context.AckStatus != STATUS_BRIDGE_20 ? STATUS_NO_DATA : status;
}

// Both parameters pack two nibbles, tested separately. For example 0x13 with 0x44 passes, 0x20
// fails on its high nibble, and 0x05 or 0x50 as the second parameter fails because 5 is above 4.
bool CheckCascadeParameters(uint8_t cascadeParam1, uint8_t cascadeParam2) {
    // 0xFF has to be accepted before the nibble tests, since its high nibble of 15 would fail the
    // next one. The second parameter is then not looked at.
    if (cascadeParam1 == 0xFF) {
        return true;
    }
    // Leaves 0x00 to 0x1F; the low nibble of the first parameter is free.
    if ((cascadeParam1 >> 4U) >= 2) {
        return false;
    }
    if ((cascadeParam2 & 0x0FU) > 4) {
        return false;
    }
    if ((cascadeParam2 >> 4U) > 4) {
        return false;
    }
    return true;
}

// Calls RunFrame itself instead of Run, because it needs the poll's duration besides the status.
// The cascade values are constants, so there is nothing to check.
uint32_t IFCmdIdentify(CommandContext& context) {
    const auto result = RunFrame(context, Definition(CommandId::Identify), kCascadeAll, kCascadeAll,
                                 NoArguments(), nullptr, {});
    // The time is printed for a poll that failed too, but not when the frame ended before polling.
    if (result.polled) {
        ConsolePrintf("GetAckData:%.4f\n", result.pollSeconds);
    }
    return result.status;
}

// Takes no cascade parameters from the caller and so skips the check. The fixed extent of the span
// makes the 64-byte size part of the type.
uint32_t IFCmdGetTopology(CommandContext& context, std::span<uint8_t, 64> answerBuffer) {
    return Run(context, CommandId::GetTopology, kCascadeAll, kCascadeAll, NoArguments(),
               answerBuffer);
}

// A refused parameter returns before the frame runs, here and in the commands below: AckStatus
// then still belongs to the previous command, so the returned status must be looked at first.
uint32_t IFCmdGetRegister(CommandContext& context, uint8_t cascadeParam1, uint8_t cascadeParam2,
                          uint16_t registerNumber, uint8_t& registerValue) {
    if (!CheckCascadeParameters(cascadeParam1, cascadeParam2)) {
        return STATUS_INVALID_PARAMETER;
    }
    // kFiller1 takes the place where IFCmdSetRegister passes the value. The one-byte span lets the
    // answer land directly in the caller's variable.
    return Run(context, CommandId::GetRegister, cascadeParam1, cascadeParam2,
               WordArgument(kFiller1, registerNumber), std::span<uint8_t>(&registerValue, 1));
}

uint32_t IFCmdSetRegister(CommandContext& context, uint8_t cascadeParam1, uint8_t cascadeParam2,
                          uint16_t registerNumber, uint8_t registerValue) {
    if (!CheckCascadeParameters(cascadeParam1, cascadeParam2)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The value goes before the register number, the reverse of this function's own parameters.
    return Run(context, CommandId::SetRegister, cascadeParam1, cascadeParam2,
               WordArgument(registerValue, registerNumber));
}

uint32_t IFCmdReset(CommandContext& context, uint8_t cascadeParam1, uint8_t cascadeParam2) {
    if (!CheckCascadeParameters(cascadeParam1, cascadeParam2)) {
        return STATUS_INVALID_PARAMETER;
    }
    return Run(context, CommandId::Reset, cascadeParam1, cascadeParam2, NoArguments());
}

// The three test parameters are passed on as given; only the cascade parameters are checked.
uint32_t IFCmdBistStart(CommandContext& context, uint8_t cascadeParam1, uint8_t cascadeParam2,
                        uint8_t bistParam1, uint8_t bistParam2, uint8_t bistParam3) {
    if (!CheckCascadeParameters(cascadeParam1, cascadeParam2)) {
        return STATUS_INVALID_PARAMETER;
    }
    return Run(context, CommandId::BistStart, cascadeParam1, cascadeParam2,
               {bistParam1, bistParam2, bistParam3});
}

uint32_t IFCmdBistStop(CommandContext& context, uint8_t cascadeParam1, uint8_t cascadeParam2,
                       std::span<uint8_t, 15> answerBuffer) {
    if (!CheckCascadeParameters(cascadeParam1, cascadeParam2)) {
        return STATUS_INVALID_PARAMETER;
    }
    return Run(context, CommandId::BistStop, cascadeParam1, cascadeParam2, NoArguments(),
               answerBuffer);
}

uint32_t IFCmdGetCapabilities(CommandContext& context, uint8_t cascadeParam1, uint8_t cascadeParam2,
                              std::span<uint8_t, 47> answerBuffer) {
    if (!CheckCascadeParameters(cascadeParam1, cascadeParam2)) {
        return STATUS_INVALID_PARAMETER;
    }
    return Run(context, CommandId::GetCapabilities, cascadeParam1, cascadeParam2, NoArguments(),
               answerBuffer);
}

// The contents of modeData are not checked here. Its fixed extent matters because only a bare
// pointer, without a length, goes on to Run.
uint32_t IFCmdModeChange(CommandContext& context, uint8_t cascadeParam1, uint8_t cascadeParam2,
                         std::span<const uint8_t, kPayloadSize> modeData) {
    if (!CheckCascadeParameters(cascadeParam1, cascadeParam2)) {
        return STATUS_INVALID_PARAMETER;
    }
    return Run(context, CommandId::ModeChange, cascadeParam1, cascadeParam2, NoArguments(), {},
               modeData.data());
}

// The address is checked together with the length, so the whole chunk has to be valid and not just
// its first byte.
uint32_t IFCmdReadFlashRom(CommandContext& context, uint8_t cascadeParam1, uint8_t cascadeParam2,
                           uint32_t romAddress, std::span<uint8_t, kChunkSize> answerBuffer,
                           bool flashOption) {
    if (!CheckCascadeParameters(cascadeParam1, cascadeParam2) ||
        !FlashAddressValid(romAddress, kChunkSize)) {
        return STATUS_INVALID_PARAMETER;
    }
    return Run(context, CommandId::ReadFlashRom, cascadeParam1, cascadeParam2,
               FlashArguments(romAddress, flashOption), answerBuffer);
}

uint32_t IFCmdEraseFlashRomSector(CommandContext& context, uint8_t cascadeParam1,
                                  uint8_t cascadeParam2, uint32_t romAddress, bool flashOption) {
    if (!CheckCascadeParameters(cascadeParam1, cascadeParam2) ||
        !FlashAddressValid(romAddress, kFlashSectorSize)) {
        return STATUS_INVALID_PARAMETER;
    }
    return Run(context, CommandId::EraseFlashRomSector, cascadeParam1, cascadeParam2,
               FlashArguments(romAddress, flashOption));
}

// Issues just the write: erasing the sector beforehand and reading the chunk back are separate
// commands for the caller to order.
uint32_t IFCmdWriteFlashRom(CommandContext& context, uint8_t cascadeParam1, uint8_t cascadeParam2,
                            uint32_t romAddress, std::span<const uint8_t, kChunkSize> writeData,
                            bool flashOption) {
    if (!CheckCascadeParameters(cascadeParam1, cascadeParam2) ||
        !FlashAddressValid(romAddress, kChunkSize)) {
        return STATUS_INVALID_PARAMETER;
    }
    return Run(context, CommandId::WriteFlashRom, cascadeParam1, cascadeParam2,
               FlashArguments(romAddress, flashOption), {}, writeData.data());
}

uint32_t IFCmdGetRAIDStatus(CommandContext& context, uint8_t cascadeParam1, uint8_t cascadeParam2,
                            std::span<uint8_t, 68> answerBuffer) {
    if (!CheckCascadeParameters(cascadeParam1, cascadeParam2)) {
        return STATUS_INVALID_PARAMETER;
    }
    return Run(context, CommandId::GetRAIDStatus, cascadeParam1, cascadeParam2, NoArguments(),
               answerBuffer);
}

// 384 bytes is AckSector::kMaxDataLength, the most one answer can carry: data from offset 80 ends
// at 464, ahead of the second signature at 496.
uint32_t IFCmdGetDiskStatus(CommandContext& context, uint8_t cascadeParam1, uint8_t cascadeParam2,
                            std::span<uint8_t, 384> answerBuffer) {
    if (!CheckCascadeParameters(cascadeParam1, cascadeParam2)) {
        return STATUS_INVALID_PARAMETER;
    }
    return Run(context, CommandId::GetDiskStatus, cascadeParam1, cascadeParam2, NoArguments(),
               answerBuffer);
}

// The status covers the command's exchange only; no answer buffer is passed, so progress has to be
// asked for separately.
uint32_t IFCmdRebuild(CommandContext& context, uint8_t cascadeParam1, uint8_t cascadeParam2,
                      uint8_t raidSelector, uint8_t raidIndex) {
    if (!CheckCascadeParameters(cascadeParam1, cascadeParam2) ||
        !RaidArgumentsValid(raidSelector, raidIndex)) {
        return STATUS_INVALID_PARAMETER;
    }
    return Run(context, CommandId::Rebuild, cascadeParam1, cascadeParam2,
               {raidSelector, raidIndex, kFiller3});
}

// Takes the same checks and argument bytes as IFCmdRebuild, so the command id alone separates the
// two operations.
uint32_t IFCmdVerify(CommandContext& context, uint8_t cascadeParam1, uint8_t cascadeParam2,
                     uint8_t raidSelector, uint8_t raidIndex) {
    if (!CheckCascadeParameters(cascadeParam1, cascadeParam2) ||
        !RaidArgumentsValid(raidSelector, raidIndex)) {
        return STATUS_INVALID_PARAMETER;
    }
    return Run(context, CommandId::Verify, cascadeParam1, cascadeParam2,
               {raidSelector, raidIndex, kFiller3});
}

uint32_t IFCmdGetEnclosureStatus(CommandContext& context, uint8_t cascadeParam1,
                                 uint8_t cascadeParam2, std::span<uint8_t, 8> answerBuffer) {
    if (!CheckCascadeParameters(cascadeParam1, cascadeParam2)) {
        return STATUS_INVALID_PARAMETER;
    }
    return Run(context, CommandId::GetEnclosureStatus, cascadeParam1, cascadeParam2, NoArguments(),
               answerBuffer);
}

} // namespace vtx
