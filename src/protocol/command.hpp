// The bridge's seventeen commands on one frame: argument checks, packet, exchange, result rule.
#pragma once

#include "packet.hpp"
#include "status.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vtx {

enum class PacketKind : uint8_t { Short = 0, Long = 1 };

// How a command turns the bridge's status into its result:
//   PassThrough - the status is the result (only 0x00 is success);
//   Completion  - 0x20 gives 0, any other status is returned (so 0x00 gives 0 too);
//   Data        - 0x20 copies the answer bytes and gives 0, any other status is returned and
//                 nothing is copied (so 0x00 gives 0 with the buffer untouched).
enum class ResultRule : uint8_t { PassThrough, Completion, Data };

enum class CommandId : uint8_t {
    Identify,
    GetTopology,
    GetRegister,
    SetRegister,
    Reset,
    BistStart,
    BistStop,
    GetCapabilities,
    ModeChange,
    ReadFlashRom,
    EraseFlashRomSector,
    WriteFlashRom,
    GetRAIDStatus,
    GetDiskStatus,
    Rebuild,
    Verify,
    GetEnclosureStatus,
};

struct CommandDefinition {
    CommandId id;
    std::string_view name;
    uint8_t commandClass; // command block byte 1: 4 for answer-returning commands and Identify
    uint8_t opcode;       // parameter block byte 0
    PacketKind kind;
    uint32_t limitMs; // poll limit in milliseconds of the calling thread's processor time
    ResultRule rule;
    uint32_t answerLength; // bytes copied from offset 80 of the acknowledgement sector
};

inline constexpr uint32_t kIdentifyLimitMs = 100;
inline constexpr uint32_t kCommandLimitMs = 2000;

inline constexpr std::array<CommandDefinition, 17> kCommandTable{{
    {CommandId::Identify, "Identify", 4, 0x10, PacketKind::Short, kIdentifyLimitMs,
     ResultRule::PassThrough, 0},
    {CommandId::GetTopology, "GetTopology", 4, 0x19, PacketKind::Short, kCommandLimitMs,
     ResultRule::Data, 64},
    {CommandId::GetRegister, "GetRegister", 4, 0x50, PacketKind::Short, kCommandLimitMs,
     ResultRule::Data, 1},
    {CommandId::SetRegister, "SetRegister", 5, 0x51, PacketKind::Short, kCommandLimitMs,
     ResultRule::Completion, 0},
    {CommandId::Reset, "Reset", 5, 0xF0, PacketKind::Short, kCommandLimitMs,
     ResultRule::PassThrough, 0},
    {CommandId::BistStart, "BistStart", 5, 0x60, PacketKind::Short, kCommandLimitMs,
     ResultRule::PassThrough, 0},
    {CommandId::BistStop, "BistStop", 4, 0x61, PacketKind::Short, kCommandLimitMs, ResultRule::Data,
     15},
    {CommandId::GetCapabilities, "GetCapabilities", 4, 0x11, PacketKind::Short, kCommandLimitMs,
     ResultRule::Data, 47},
    {CommandId::ModeChange, "ModeChange", 5, 0xB0, PacketKind::Long, kCommandLimitMs,
     ResultRule::Completion, 0},
    {CommandId::ReadFlashRom, "ReadFlashRom", 4, 0x20, PacketKind::Short, kCommandLimitMs,
     ResultRule::Data, 128},
    {CommandId::EraseFlashRomSector, "EraseFlashRomSector", 5, 0x23, PacketKind::Short,
     kCommandLimitMs, ResultRule::Completion, 0},
    {CommandId::WriteFlashRom, "WriteFlashRom", 5, 0x25, PacketKind::Long, kCommandLimitMs,
     ResultRule::Completion, 0},
    {CommandId::GetRAIDStatus, "GetRAIDStatus", 4, 0x15, PacketKind::Short, kCommandLimitMs,
     ResultRule::Data, 68},
    {CommandId::GetDiskStatus, "GetDiskStatus", 4, 0x17, PacketKind::Short, kCommandLimitMs,
     ResultRule::Data, 384},
    {CommandId::Rebuild, "Rebuild", 5, 0x30, PacketKind::Short, kCommandLimitMs,
     ResultRule::PassThrough, 0},
    {CommandId::Verify, "Verify", 5, 0x35, PacketKind::Short, kCommandLimitMs,
     ResultRule::PassThrough, 0},
    {CommandId::GetEnclosureStatus, "GetEnclosureStatus", 4, 0x13, PacketKind::Short,
     kCommandLimitMs, ResultRule::Data, 8},
}};

[[nodiscard]] constexpr const CommandDefinition& Definition(CommandId id) {
    return kCommandTable[static_cast<size_t>(id)];
}
static_assert([] {
    for (size_t i = 0; i < kCommandTable.size(); ++i) {
        if (static_cast<size_t>(kCommandTable[i].id) != i) {
            return false;
        }
    }
    return true;
}());

inline constexpr uint8_t kCascadeAll = 0xFF;
inline constexpr uint32_t kFlashLimitAddress = 0x800000;
inline constexpr uint32_t kChunkSize = 128;
inline constexpr uint32_t kFlashSectorSize = 4096;

// True when the addressing pair may be sent: cascadeParam1 0xFF (cascadeParam2 unexamined), or
// cascadeParam1 0x00-0x1F with both nibbles of cascadeParam2 at most 4.
[[nodiscard]] bool CheckCascadeParameters(uint8_t cascadeParam1, uint8_t cascadeParam2);

// The result of a command of the data rule as its caller needs it: 0 only when the answer bytes
// were copied (the bridge said 0x20), STATUS_NO_DATA when the command succeeded by its rule on a
// 0x00 acknowledgement that carries no bytes, any other status unchanged. Call it right after the
// command, on the same context. The one place where "answered without data" is decided.
[[nodiscard]] uint32_t WithData(const CommandContext& context, uint32_t status);

// Every command returns 0 on success, 0xF6 for refused arguments (nothing is read then), the
// transport's 0xFF, 0xF1 or 0xF2, or the bridge status as the command's result rule gives it.
// Answer buffers are written only on a bridge status of 0x20.

// Prints "GetAckData:%.4f\n" with the processor seconds the poll took, unless the send failed.
[[nodiscard]] uint32_t IFCmdIdentify(CommandContext& context);
[[nodiscard]] uint32_t IFCmdGetTopology(CommandContext& context,
                                        std::span<uint8_t, 64> answerBuffer);

[[nodiscard]] uint32_t IFCmdGetRegister(CommandContext& context, uint8_t cascadeParam1,
                                        uint8_t cascadeParam2, uint16_t registerNumber,
                                        uint8_t& registerValue);
[[nodiscard]] uint32_t IFCmdSetRegister(CommandContext& context, uint8_t cascadeParam1,
                                        uint8_t cascadeParam2, uint16_t registerNumber,
                                        uint8_t registerValue);
[[nodiscard]] uint32_t IFCmdReset(CommandContext& context, uint8_t cascadeParam1,
                                  uint8_t cascadeParam2);
[[nodiscard]] uint32_t IFCmdBistStart(CommandContext& context, uint8_t cascadeParam1,
                                      uint8_t cascadeParam2, uint8_t bistParam1, uint8_t bistParam2,
                                      uint8_t bistParam3);
[[nodiscard]] uint32_t IFCmdBistStop(CommandContext& context, uint8_t cascadeParam1,
                                     uint8_t cascadeParam2, std::span<uint8_t, 15> answerBuffer);
[[nodiscard]] uint32_t IFCmdGetCapabilities(CommandContext& context, uint8_t cascadeParam1,
                                            uint8_t cascadeParam2,
                                            std::span<uint8_t, 47> answerBuffer);
[[nodiscard]] uint32_t IFCmdModeChange(CommandContext& context, uint8_t cascadeParam1,
                                       uint8_t cascadeParam2,
                                       std::span<const uint8_t, kPayloadSize> modeData);

// romAddress must lie below 0x800000 and be a multiple of 128 (read, write) or 4096 (erase).
[[nodiscard]] uint32_t IFCmdReadFlashRom(CommandContext& context, uint8_t cascadeParam1,
                                         uint8_t cascadeParam2, uint32_t romAddress,
                                         std::span<uint8_t, kChunkSize> answerBuffer,
                                         bool flashOption);
[[nodiscard]] uint32_t IFCmdEraseFlashRomSector(CommandContext& context, uint8_t cascadeParam1,
                                                uint8_t cascadeParam2, uint32_t romAddress,
                                                bool flashOption);
[[nodiscard]] uint32_t IFCmdWriteFlashRom(CommandContext& context, uint8_t cascadeParam1,
                                          uint8_t cascadeParam2, uint32_t romAddress,
                                          std::span<const uint8_t, kChunkSize> writeData,
                                          bool flashOption);

[[nodiscard]] uint32_t IFCmdGetRAIDStatus(CommandContext& context, uint8_t cascadeParam1,
                                          uint8_t cascadeParam2,
                                          std::span<uint8_t, 68> answerBuffer);
[[nodiscard]] uint32_t IFCmdGetDiskStatus(CommandContext& context, uint8_t cascadeParam1,
                                          uint8_t cascadeParam2,
                                          std::span<uint8_t, 384> answerBuffer);
// raidSelector must be 0x80 to 0x83 and raidIndex at most 15.
[[nodiscard]] uint32_t IFCmdRebuild(CommandContext& context, uint8_t cascadeParam1,
                                    uint8_t cascadeParam2, uint8_t raidSelector, uint8_t raidIndex);
[[nodiscard]] uint32_t IFCmdVerify(CommandContext& context, uint8_t cascadeParam1,
                                   uint8_t cascadeParam2, uint8_t raidSelector, uint8_t raidIndex);
[[nodiscard]] uint32_t IFCmdGetEnclosureStatus(CommandContext& context, uint8_t cascadeParam1,
                                               uint8_t cascadeParam2,
                                               std::span<uint8_t, 8> answerBuffer);

// Runs `exchange` (an Identify, or commands of the data rule, their result already through
// WithData) so that no answer shown before the command is taken for its answer: not another
// process's, not the one before, not one equal to the expected answer, also on a bridge whose
// acknowledgement sector lags and shows the answer before a packet for some polls after it.
//
// The proof rests on one property of the bridge: polled after a packet, the sector shows either
// the answer to the packet before it or the packet's own answer, and never goes back to an older
// one once a newer one showed. So a guarded command's answer is taken only when it differs from
// the answer proven just before it in the same ExchangeHold. With nothing proven yet (a hold's
// first command, or after a command that was not proven), or with an answer equal to the proven
// one (two equal flash chunks), an Identify goes first and is waited for until an answer of its
// status (0x00) shows; the command is then sent and taken with the first answer of another
// status. What cannot be proven fails with STATUS_ANSWER_UNPROVEN and gives no value; nothing of
// the proof is printed. A guarded Identify waits for an answer of status 0x00 and takes another
// status only when nothing else showed within its wait. Only for commands that change nothing,
// since the command may be sent twice.
template <class Exchange>
[[nodiscard]] uint32_t WithFreshAnswer(CommandContext& context, Exchange&& exchange) {
    const bool outer = context.ProveFreshAnswer;
    context.ProveFreshAnswer = true;
    const uint32_t status = exchange();
    context.ProveFreshAnswer = outer;
    return status;
}

// Holds the device's exchange lock across every command issued on context while it lives (each
// command otherwise takes and gives it back itself), so that no other exchange, from this process
// or another, comes between them: what one guarded command proved then spares the next one its
// Identify, and a flash sector is erased, written and read back without another process's
// commands in between. Holds nest; the outermost takes and gives back the lock. Keep a hold to
// what belongs together (a version, one flash sector): others wait for it.
class ExchangeHold {
  public:
    explicit ExchangeHold(CommandContext& context);
    ~ExchangeHold();
    ExchangeHold(const ExchangeHold&) = delete;
    ExchangeHold& operator=(const ExchangeHold&) = delete;

  private:
    CommandContext& context_;
};

} // namespace vtx
