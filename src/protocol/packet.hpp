// The command context and the packet transport: packet image, CRC seal and the LBA encoding that
// sends a packet as an ordered sequence of sector reads.
#pragma once

#include "channel_options.hpp"
#include "sector_reader.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace vtx {

inline constexpr std::array<uint16_t, 4> kHeaderWords{0x43, 0x71, 0xA7, 0xDF};
inline constexpr uint32_t LBA_BASE_COMMAND = 0x100;
inline constexpr uint32_t LBA_BASE_PARAMETER = 0x200;
inline constexpr uint32_t LBA_BASE_PAYLOAD = 0x300;
inline constexpr uint32_t LBA_BASE_CRC = 0x400;
inline constexpr uint32_t SEPARATOR_LBA = 0x5FFF;
inline constexpr uint32_t kShortPacketLbas = 16;
inline constexpr uint32_t kLongPacketLbas = 144;
inline constexpr uint32_t kPayloadSize = 128;

// Packet image: header words (low byte first), command block, parameter block, then the CRC block
// (short packet) or a 128-byte payload and the CRC block (long packet). The CRC stands most
// significant byte first.
struct CommandPacket {
    static constexpr uint32_t kCommandOffset = 8;
    static constexpr uint32_t kParameterOffset = 12;
    static constexpr uint32_t kPayloadOffset = 16;
    static constexpr uint32_t kShortCrcOffset = 16;
    static constexpr uint32_t kLongCrcOffset = 144;

    std::array<uint8_t, 148> bytes{};

    uint8_t* CommandBlock() { return bytes.data() + kCommandOffset; }
    uint8_t* ParameterBlock() { return bytes.data() + kParameterOffset; }
    uint8_t* Payload() { return bytes.data() + kPayloadOffset; }
};

// A block that belongs to the context and that nothing interprets.
struct HddStructure {
    std::array<uint8_t, 44> bytes{};
};

// Every sector read lands in the first 512 bytes; the 4096-byte alignment satisfies O_DIRECT on
// any logical block size.
struct alignas(4096) SectorBlock {
    std::array<uint8_t, 4096> bytes{};
};

// One device's protocol state. Belongs to the thread that opened it; several contexts may be open
// on the same device node at once and their exchanges are serialised through the reader's lock.
struct CommandContext {
    int32_t DeviceHandle = -1;
    CommandPacket Packet{};
    bool HasPayload = false;
    std::unique_ptr<std::array<uint32_t, kLongPacketLbas>> LbaList;
    uint32_t LbaCount = 0;
    std::unique_ptr<SectorBlock> SectorBuffer;
    uint32_t AckLba = 0;
    uint32_t AckStatus = 0;
    std::unique_ptr<HddStructure> Hdd;
    std::unique_ptr<SectorReader> Reader;
    // The answer wait and its margin (see ChannelOptions), as the context was opened with.
    uint32_t AnswerWaitMs = kDefaultAnswerWaitMs;
    uint32_t AnswerMargin = kDefaultAnswerMargin;
    // Set by WithFreshAnswer around the commands it guards: their answer is taken only when it is
    // proven to be the bridge's answer to the packet just sent.
    bool ProveFreshAnswer = false;
    // How many ExchangeHolds are open on this context: the exchange lock is taken by the first and
    // given back by the last, so what one command proved carries to the next within the hold.
    uint32_t HoldDepth = 0;
    // The last answer proven in the current hold, byte for byte; empty at the start of a hold and
    // after any command whose answer was not proven.
    std::optional<std::array<uint8_t, 512>> ProvenAnswer;
    // What this bridge showed of its answers in this run, per kind of command (by opcode): the
    // longest real time from a packet's last read to its answer, and the most polls it took.
    // The answer wait of a kind already seen adapts to them (see PollAnswer).
    struct AnswerTime {
        uint32_t micros = 0;
        uint32_t polls = 0; // 0: no answer of this kind seen yet
    };
    std::array<AnswerTime, 256> AnswerTimes{};

    uint8_t* Sector() { return SectorBuffer->bytes.data(); }
};

using ContextPtr = std::unique_ptr<CommandContext>;

// Opens a context on a device node or file with the POSIX reader. A failed open is not reported
// here: the context is given with DeviceHandle -1, and the first SendPacket fails with 0xFF
// (Reader->OpenError() tells why). No context when an allocation fails; the message says which.
// The context talks as options say, and records into their trace when they have one.
[[nodiscard]] ContextPtr OpenCommandContext(const char* path, const ChannelOptions& options = {});

// Same, on a descriptor already open read-only on path (see PosixSectorReader).
[[nodiscard]] ContextPtr OpenCommandContext(UniqueFd fd, const std::string& path,
                                            const ChannelOptions& options = {});

// Same, on any other sector reader (the in-process emulated bridge, test doubles); a trace is the
// caller's to wrap around the reader.
[[nodiscard]] ContextPtr OpenCommandContext(std::unique_ptr<SectorReader> reader,
                                            const ChannelOptions& options = {});

// Releases the reader (closing the device) and the context's blocks.
void CloseCommandContext(ContextPtr context);

void FillOutPacketHeader(CommandPacket& packet);

// Stores the CRC of the first 16 (short) or 144 (long) image bytes behind them, most significant
// byte first, and records the packet kind.
void SealPacket(CommandContext& context, bool withPayload);

// Builds LbaList from the image and sends it. 0 when every read succeeded, 0xFF at the first
// failed read; nothing after a failed read is read.
[[nodiscard]] uint32_t SendPacket(CommandContext& context);

// Reads the first LbaCount entries of LbaList in order, with a separator read between two equal
// neighbours; LbaCount is 0 after a complete send.
[[nodiscard]] uint32_t SendPhysicalLBA(CommandContext& context);

// One read of sector lba into buffer (512 bytes); true exactly when all 512 bytes were read.
[[nodiscard]] bool sendLBA(uint32_t lba, SectorReader& reader, uint8_t* buffer);

} // namespace vtx
