// The acknowledgement sector and its polling: how the bridge's answer to a packet is read back.
#pragma once

#include "packet.hpp"

#include <cstdint>
#include <string_view>

namespace vtx {

inline constexpr uint32_t ACK_LBA = 0x11;

// Layout of the 512-byte acknowledgement sector. Only a read that shows both signatures, byte for
// byte, is the bridge's answer.
struct AckSector {
    static constexpr std::string_view kSignature1 = "__VELTRIX7740A__";
    static constexpr std::string_view kSignature2 = "_PORTMULTIPLIER_";
    static constexpr uint32_t kSignature1Offset = 0;
    static constexpr uint32_t kStatusOffset = 48;
    static constexpr uint32_t kDataOffset = 80;
    static constexpr uint32_t kMaxDataLength = 384;
    static constexpr uint32_t kSignature2Offset = 496;

    [[nodiscard]] static bool HasSignatures(const uint8_t* sector);
};

// Processor time used by the calling thread, in seconds. The poll's limits are measured on it so
// that other busy threads of the process do not shorten them.
[[nodiscard]] double ThreadCpuSeconds();

// Polls the acknowledgement sector until the answer shows (0, mapped status in AckStatus) or the
// limit in milliseconds of the thread's processor time passes (0xF2, also in AckStatus). A failed
// read gives 0xF1 at once and leaves AckStatus as it was. At least one read is always made.
[[nodiscard]] uint32_t GetAckData(CommandContext& context, uint32_t limitMs);

// One read of the acknowledgement sector into SectorBuffer: 0, or 0xF1 when it failed.
[[nodiscard]] uint32_t ReadAck(CommandContext& context);

// The status code of a status byte: the eight bridge codes pass, any other byte gives 0xF4.
[[nodiscard]] uint32_t GetAckStatus(uint8_t statusByte);

} // namespace vtx
