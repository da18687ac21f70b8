// The acknowledgement sector and its polling: how the bridge's answer to a packet is read back.
#pragma once

#include "packet.hpp"

#include <cstdint>
#include <optional>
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
// limit in milliseconds of the thread's processor time passes, or the context's answer wait
// (0xF2, also in AckStatus). A failed read gives 0xF1 at once and leaves AckStatus as it was. At
// least one read is always made. A command whose answer was lost is sent again by the callers
// that retry (the firmware writer and reader): a packet is not resent here, since a bridge that
// is still working on it would get a second one in the middle.
[[nodiscard]] uint32_t GetAckData(CommandContext& context, uint32_t limitMs);

// What a poll counts as no answer yet, besides a read without both signatures: a bridge slow to
// replace its answer shows an earlier one for a while after the packet.
struct PassOver {
    const uint8_t* sector = nullptr;   // a read equal to this sector, byte for byte
    std::optional<uint8_t> status;     // an answer with this status byte
    std::optional<uint8_t> onlyStatus; // every answer whose status byte is not this one
};

// GetAckData, where a read that passOver names counts as no answer yet. With onlyStatus set and
// the whole wait run out (not a learned one, after which the caller sends again), an answer that
// showed is taken after all (the last one seen), so a bridge that really answers with another
// status is still heard, only later. With nothing to pass over it is GetAckData.
//
// With opcode given, each answer seen is learned for its kind, and with wait Learned the
// real-time wait adapts to the bridge: once an answer of that kind was seen on this context, a
// poll gives up as soon as both the margin times the longest such answer took in real time and
// the margin times its polls (plus two) have passed, within the wait above. The first command of
// a kind waits the whole wait.
enum class AnswerWait : uint8_t { Whole, Learned };
[[nodiscard]] uint32_t PollAnswer(CommandContext& context, uint32_t limitMs,
                                  const PassOver& passOver, std::optional<uint8_t> opcode = {},
                                  AnswerWait wait = AnswerWait::Whole);

// One read of the acknowledgement sector into SectorBuffer: 0, or 0xF1 when it failed.
[[nodiscard]] uint32_t ReadAck(CommandContext& context);

// The status code of a status byte: the eight bridge codes pass, any other byte gives 0xF4.
[[nodiscard]] uint32_t GetAckStatus(uint8_t statusByte);

} // namespace vtx
