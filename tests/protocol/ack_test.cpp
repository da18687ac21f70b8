// Acknowledgement polling: signatures, status mapping, limits and read failures.
#include "protocol/ack.hpp"
#include "protocol/command.hpp"
#include "protocol/console.hpp"
#include "protocol/status.hpp"
#include "support/console_capture.hpp"
#include "support/scripted_reader.hpp"

#include <algorithm>
#include <gtest/gtest.h>

#include <chrono>

#include <thread>

namespace vtx {
namespace {

using test::MakeAckSector;
using test::OpenScripted;
using test::Script;
using test::ScriptedReader;

size_t AckReads(const Script& script) {
    return static_cast<size_t>(std::ranges::count(script.lbas, ACK_LBA));
}

TEST(AckStatus, MapsOnlyTheEightBridgeCodes) {
    for (int b = 0; b < 256; ++b) {
        const bool known = b == 0x00 || b == 0x10 || b == 0x20 || b == 0xC0 || b == 0xD0 ||
                           b == 0xE0 || b == 0xF0 || b == 0xFF;
        EXPECT_EQ(GetAckStatus(static_cast<uint8_t>(b)),
                  known ? static_cast<uint32_t>(b) : STATUS_ACK_UNRECOGNISED)
            << b;
    }
}

TEST(AckPoll, AnswerIsTakenFromTheReadThatShowsBothSignatures) {
    struct Case {
        const char* what;
        uint8_t status;
        uint32_t hiddenReads;
        uint32_t expectedAckStatus;
    };
    for (const auto& c :
         {Case{"at once", 0x20, 0, 0x20}, Case{"after five busy reads", 0x00, 5, 0x00},
          Case{"unrecognised byte", 0x30, 0, STATUS_ACK_UNRECOGNISED},
          Case{"bridge 0xFF", 0xFF, 2, 0xFF}}) {
        SCOPED_TRACE(c.what);
        Script script;
        script.ack = MakeAckSector(c.status);
        script.ackHiddenReads = c.hiddenReads;
        auto context = OpenScripted(script);
        EXPECT_EQ(GetAckData(*context, 2000), 0U);
        EXPECT_EQ(context->AckStatus, c.expectedAckStatus);
        EXPECT_EQ(context->AckLba, ACK_LBA);
        EXPECT_EQ(AckReads(script), c.hiddenReads + 1U);
    }
}

TEST(AckPoll, OneSignatureOrOneWrongByteIsNoAnswer) {
    struct Case {
        const char* what;
        size_t offset; // byte to spoil
        uint8_t value;
    };
    for (const auto& c :
         {Case{"first signature missing", 0, 0}, Case{"second signature missing", 496, 0},
          Case{"case differs in the last byte", 511, '-'}, Case{"lower case letter", 2, 'v'}}) {
        SCOPED_TRACE(c.what);
        Script script;
        script.ack = MakeAckSector(0x20);
        (*script.ack)[c.offset] = c.value;
        auto context = OpenScripted(script);
        EXPECT_EQ(GetAckData(*context, 0), STATUS_ACK_TIMEOUT);
        EXPECT_EQ(context->AckStatus, STATUS_ACK_TIMEOUT);
    }
}

TEST(AckPoll, LimitZeroGivesExactlyOneRead) {
    Script script;
    auto context = OpenScripted(script);
    EXPECT_EQ(GetAckData(*context, 0), STATUS_ACK_TIMEOUT);
    EXPECT_EQ(context->AckStatus, STATUS_ACK_TIMEOUT);
    EXPECT_EQ(script.lbas, std::vector<uint32_t>{ACK_LBA});
}

TEST(AckPoll, FailedReadEndsAtOnceAndKeepsTheStatus) {
    Script script;
    script.failLba = ACK_LBA;
    auto context = OpenScripted(script);
    EXPECT_EQ(GetAckData(*context, 2000), STATUS_ACK_READ_FAILED);
    EXPECT_EQ(context->AckStatus, 0U) << "a fresh context keeps 0";
    EXPECT_EQ(script.lbas.size(), 1U);

    context->AckStatus = 0x20;
    EXPECT_EQ(GetAckData(*context, 2000), STATUS_ACK_READ_FAILED);
    EXPECT_EQ(context->AckStatus, 0x20U);
}

// Every read of the acknowledgement sector costs 10 ms: of the calling thread's processor time
// (a busy machine, where the number of reads tells the processor-time limit the poll applied), or
// of waiting (a slow link, where a read costs no processor time and only the real-time bound can
// end the poll).
class SlowAckReader final : public SectorReader {
  public:
    enum class Cost : uint8_t { Processor, Waiting };
    SlowAckReader(size_t& ackReads, Cost cost) : ackReads_(ackReads), cost_(cost) {}
    bool ReadSector(uint32_t lba, std::span<uint8_t, kSectorSize> out) override {
        std::ranges::fill(out, 0);
        if (lba == ACK_LBA) {
            ++ackReads_;
            if (cost_ == Cost::Waiting) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            } else {
                const double until = ThreadCpuSeconds() + 0.010;
                while (ThreadCpuSeconds() < until) {
                }
            }
        }
        return true;
    }
    int Handle() const override { return 3; }
    void lock() override {}
    void unlock() override {}

  private:
    size_t& ackReads_;
    Cost cost_;
};

// On a slow link the processor-time limit alone would let the poll go on for minutes; the
// real-time bound (200 to 250 ms here) ends it.
TEST(AckPoll, ALostAnswerOnASlowLinkEndsAtTheRealTimeBound) {
    size_t ackReads = 0;
    auto context =
        OpenCommandContext(std::make_unique<SlowAckReader>(ackReads, SlowAckReader::Cost::Waiting),
                           {.answerWaitMs = 200});
    ConsoleCapture console;
    std::array<uint8_t, 64> answer{};
    EXPECT_EQ(IFCmdGetTopology(*context, answer), STATUS_ACK_TIMEOUT);
    EXPECT_EQ(context->AckStatus, STATUS_ACK_TIMEOUT);
    // 20 to 25 reads of 10 ms; wide bounds for a loaded machine (a read may oversleep).
    EXPECT_GE(ackReads, 5U);
    EXPECT_LE(ackReads, 31U);

    // A register read is sent once more when its answer is lost: two polls.
    ackReads = 0;
    uint8_t value = 0;
    EXPECT_EQ(IFCmdGetRegister(*context, 0xFF, 0xFF, 0xFF1, value), STATUS_ACK_TIMEOUT);
    EXPECT_GE(ackReads, 10U);
    EXPECT_LE(ackReads, 62U);
}

TEST(AckPoll, CommandsApplyTheirLimitInThreadProcessorTime) {
    struct Case {
        const char* what;
        std::function<uint32_t(CommandContext&)> call;
        size_t minReads;
        size_t maxReads;
    };
    const std::vector<Case> cases{
        // Wide bounds: they tell 100 ms from 2000 ms (and from seconds or microseconds) while
        // leaving room for clock jitter of a loaded virtual machine.
        {"Identify, 100 ms", [](CommandContext& c) { return IFCmdIdentify(c); }, 8, 14},
        // A command that is never sent twice: one poll.
        {"GetTopology, 2000 ms",
         [](CommandContext& c) {
             std::array<uint8_t, 64> answer{};
             return IFCmdGetTopology(c, answer);
         },
         170, 215},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        size_t ackReads = 0;
        // The processor-time limit alone.
        auto context = OpenCommandContext(
            std::make_unique<SlowAckReader>(ackReads, SlowAckReader::Cost::Processor),
            {.answerWaitMs = 0});
        ConsoleCapture console;
        EXPECT_EQ(c.call(*context), STATUS_ACK_TIMEOUT);
        EXPECT_GE(ackReads, c.minReads);
        EXPECT_LE(ackReads, c.maxReads);
    }
}

} // namespace
} // namespace vtx
