// Acknowledgement polling: a busy loop of reads of LBA 0x11 bounded by the thread's CPU time and
// by real time.
#include "ack.hpp"

#include "status.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>

namespace vtx {

bool AckSector::HasSignatures(const uint8_t* sector) {
    return std::memcmp(sector + kSignature1Offset, kSignature1.data(), kSignature1.size()) == 0 &&
           std::memcmp(sector + kSignature2Offset, kSignature2.data(), kSignature2.size()) == 0;
}

double ThreadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

uint32_t ReadAck(CommandContext& context) {
    return sendLBA(context.AckLba, *context.Reader, context.Sector()) ? 0 : STATUS_ACK_READ_FAILED;
}

uint32_t GetAckStatus(uint8_t statusByte) {
    constexpr std::array<uint8_t, 8> kBridgeCodes{0x00, 0x10, 0x20, 0xC0, 0xD0, 0xE0, 0xF0, 0xFF};
    return std::ranges::find(kBridgeCodes, statusByte) != kBridgeCodes.end()
               ? statusByte
               : STATUS_ACK_UNRECOGNISED;
}

uint32_t GetAckData(CommandContext& context, uint32_t limitMs) {
    return PollAnswer(context, limitMs, PassOver{});
}

namespace {

bool PassesOver(const PassOver& passOver, const uint8_t* sector) {
    const uint8_t status = sector[AckSector::kStatusOffset];
    return (passOver.sector != nullptr && std::memcmp(sector, passOver.sector, kSectorSize) == 0) ||
           (passOver.status && status == *passOver.status) ||
           (passOver.onlyStatus && status != *passOver.onlyStatus);
}

} // namespace

uint32_t PollAnswer(CommandContext& context, uint32_t limitMs, const PassOver& passOver,
                    std::optional<uint8_t> opcode, AnswerWait wait) {
    using Clock = std::chrono::steady_clock;
    const double start = ThreadCpuSeconds();
    const auto begun = Clock::now();
    const uint32_t waitMs = context.AnswerWaitMs;
    // Up to a quarter as long again, at random: a prober that reads the disk at a steady rate close
    // to the bound would otherwise break every resent packet at the same point of its cycle.
    thread_local std::minstd_rand jitter{std::random_device{}()};
    const auto deadline = begun + std::chrono::milliseconds(waitMs) +
                          std::chrono::milliseconds(waitMs == 0 ? 0 : jitter() % (waitMs / 4 + 1));
    // The wait this bridge has earned for this kind: a broken packet then costs a few polls, not
    // the whole wait. Both the time and the polls must pass, so neither a fast link (many cheap
    // polls) nor a slow one (few long polls) gives up early.
    CommandContext::AnswerTime* learned = opcode ? &context.AnswerTimes[*opcode] : nullptr;
    const uint32_t margin = context.AnswerMargin;
    const bool adapt = wait == AnswerWait::Learned && learned != nullptr && learned->polls > 0 &&
                       margin > 0 && waitMs != 0;
    const auto earned =
        adapt ? begun + std::chrono::microseconds(uint64_t{margin} * learned->micros) : deadline;
    const uint64_t earnedPolls = adapt ? uint64_t{margin} * learned->polls + 2 : 0;
    uint64_t polls = 0;
    std::optional<std::array<uint8_t, kSectorSize>> lastPassed; // onlyStatus: the last answer seen
    context.AckLba = ACK_LBA;
    for (;;) {
        if (ReadAck(context) != 0) {
            return STATUS_ACK_READ_FAILED;
        }
        ++polls;
        const uint8_t* sector = context.Sector();
        const bool answer = AckSector::HasSignatures(sector);
        if (answer && passOver.onlyStatus && PassesOver(passOver, sector)) {
            lastPassed.emplace();
            std::copy_n(sector, kSectorSize, lastPassed->begin());
        }
        if (answer && !PassesOver(passOver, sector)) {
            context.AckStatus = GetAckStatus(sector[AckSector::kStatusOffset]);
            if (learned != nullptr) {
                const auto took =
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begun);
                learned->micros = std::max(
                    learned->micros, static_cast<uint32_t>(std::min<int64_t>(
                                         took.count(), std::numeric_limits<uint32_t>::max())));
                learned->polls =
                    std::max(learned->polls, static_cast<uint32_t>(std::min<uint64_t>(
                                                 polls, std::numeric_limits<uint32_t>::max())));
            }
            return 0;
        }
        // Tested only after a read without the answer, so an answer that arrives on the read
        // during which the limit ran out is still accepted.
        const double elapsedMs = (ThreadCpuSeconds() - start) * 1000.0;
        const auto now = Clock::now();
        if (elapsedMs >= static_cast<double>(limitMs) || (waitMs != 0 && now >= deadline) ||
            (adapt && now >= earned && polls >= earnedPolls)) {
            if (lastPassed && wait == AnswerWait::Whole) {
                // Only another status ever showed: that is this bridge's answer after all.
                std::copy(lastPassed->begin(), lastPassed->end(), context.Sector());
                context.AckStatus = GetAckStatus((*lastPassed)[AckSector::kStatusOffset]);
                return 0;
            }
            context.AckStatus = STATUS_ACK_TIMEOUT;
            context.Reader->Mark("wait-out", "no answer within the wait");
            return STATUS_ACK_TIMEOUT;
        }
    }
}

} // namespace vtx
