// How the host reads the emulated bridge's answers: a packet left half sent, an answer still
// showing from before (stale, lagging, another process's), and an answer that comes late.
#include "bridge_bench.hpp"
#include "emulator/bridge_model.hpp"
#include "firmware/flash_channel.hpp"
#include "firmware/version.hpp"
#include "protocol/ack.hpp"
#include "protocol/command.hpp"
#include "protocol/console.hpp"
#include "protocol/status.hpp"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <numeric>

namespace vtx::emu {
namespace {

using model_test::Bench;
using model_test::kVersion;

// A reader that stops after a number of reads, as a process killed in the middle of a packet.
class CutReader final : public SectorReader {
  public:
    CutReader(BridgeModel& model, int reads) : model_(model), left_(reads) {}
    bool ReadSector(uint32_t lba, std::span<uint8_t, kSectorSize> out) override {
        return left_-- > 0 && model_.Read(lba, out) == kSectorSize;
    }
    int Handle() const override { return 27; }
    void lock() override {}
    void unlock() override {}

  private:
    BridgeModel& model_;
    int left_;
};

// A process killed in the middle of a packet leaves the bridge inside it; the next command's
// packet is broken by that, and it is sent once more: the next version read works at once. The
// registers' stale-answer guard reads a version whose bytes repeat as it is.
TEST(BridgeModel, APacketLeftHalfSentCostsTheNextCommandOneResend) {
    constexpr uint32_t kSoonMs = 100;
    Bench bench({}, kSoonMs);
    {
        auto cut = OpenCommandContext(std::make_unique<CutReader>(bench.model, 8));
        uint8_t value = 0;
        EXPECT_EQ(IFCmdGetRegister(*cut, 0xFF, 0xFF, 0xFF1, value), STATUS_SEND_FAILED);
    }
    const auto version = ReadFirmwareVersion(*bench.context);
    ASSERT_TRUE(version.has_value()) << std::hex << version.error().status;
    EXPECT_EQ(*version, kVersion);
}

TEST(BridgeModel, StaleAnswerIsTakenForTheNewCommand) {
    BridgeConfig config;
    config.faults = ParseFaults("stale count=1").value();
    Bench bench(config);
    auto& c = *bench.context;
    ASSERT_EQ(IFCmdSetRegister(c, 0xFF, 0xFF, 0x10, 0x77), 0U);
    uint8_t value = 0x55;
    // The previous answer (SetRegister, status 0x20, no data) still shows: the host takes its
    // data byte for the register value.
    EXPECT_EQ(IFCmdGetRegister(c, 0xFF, 0xFF, 0x10, value), 0U);
    EXPECT_EQ(value, 0x00);
    EXPECT_EQ(IFCmdGetRegister(c, 0xFF, 0xFF, 0x10, value), 0U);
    EXPECT_EQ(value, 0x77);
}

// Through WithFreshAnswer, the answer of every query that changes nothing is the bridge's own,
// both when the previous answer still shows and when the answer is truly the same as before.
TEST(BridgeModel, AFreshAnswerIsNeverThePreviousOneStillShowing) {
    struct Query {
        const char* name;
        std::function<uint32_t(CommandContext&, std::vector<uint8_t>&)> run;
    };
    const auto data = [](auto command, size_t size) {
        return [command, size](CommandContext& c, std::vector<uint8_t>& answer) {
            answer.assign(size, 0xAA);
            return WithData(c, command(c, answer.data()));
        };
    };
    const Query queries[] = {
        {"register", data([](CommandContext& c,
                             uint8_t* a) { return IFCmdGetRegister(c, 0xFF, 0xFF, 0x10, *a); },
                          1)},
        {"capabilities", data(
                             [](CommandContext& c, uint8_t* a) {
                                 return IFCmdGetCapabilities(c, 0xFF, 0xFF,
                                                             std::span<uint8_t, 47>(a, 47));
                             },
                             47)},
        {"enclosure", data(
                          [](CommandContext& c, uint8_t* a) {
                              return IFCmdGetEnclosureStatus(c, 0xFF, 0xFF,
                                                             std::span<uint8_t, 8>(a, 8));
                          },
                          8)},
        {"raid", data(
                     [](CommandContext& c, uint8_t* a) {
                         return IFCmdGetRAIDStatus(c, 0xFF, 0xFF, std::span<uint8_t, 68>(a, 68));
                     },
                     68)},
        {"flash chunk", data(
                            [](CommandContext& c, uint8_t* a) {
                                return IFCmdReadFlashRom(c, 0xFF, 0xFF, 0x80,
                                                         std::span<uint8_t, 128>(a, 128), false);
                            },
                            128)},
    };
    for (const auto& query : queries) {
        SCOPED_TRACE(query.name);
        std::vector<uint8_t> truth;
        {
            Bench bench;
            ASSERT_EQ(IFCmdSetRegister(*bench.context, 0xFF, 0xFF, 0x10, 0x77), 0U);
            ASSERT_EQ(query.run(*bench.context, truth), 0U);
        }
        // The answer of SetRegister still shows when the query is read.
        BridgeConfig config;
        config.faults = ParseFaults("stale count=1").value();
        Bench bench(config);
        auto& c = *bench.context;
        ASSERT_EQ(IFCmdSetRegister(c, 0xFF, 0xFF, 0x10, 0x77), 0U);
        std::vector<uint8_t> answer;
        EXPECT_EQ(WithFreshAnswer(c, [&] { return query.run(c, answer); }), 0U);
        EXPECT_EQ(answer, truth);
        EXPECT_EQ(bench.model.Stats().faultsFired, 1U);
        // The same query again: its answer equals the one showing, and is taken as it is.
        EXPECT_EQ(WithFreshAnswer(c, [&] { return query.run(c, answer); }), 0U);
        EXPECT_EQ(answer, truth);
        EXPECT_TRUE(bench.model.Stats().violations.empty());
    }
}

// A fresh process has seen no answer yet, whatever the sector shows: another process's answer to
// another register, to the very register it asks, a flash chunk, or nothing at all. On a bridge
// that shows the answer before for the first polls of the next packets, the version and a
// register are read right, or not at all; never as another answer's bytes.
TEST(BridgeModel, AFreshProcessNeverTakesTheAnswerThatShowedBefore) {
    struct Before {
        const char* name;
        std::function<void(CommandContext&)> run; // another process's last exchange
    };
    const Before befores[] = {
        {"a version byte",
         [](CommandContext& c) {
             uint8_t v = 0;
             ASSERT_EQ(IFCmdGetRegister(c, 0xFF, 0xFF, kVersionRegister + 3, v), 0U);
         }},
        {"another register",
         [](CommandContext& c) {
             uint8_t v = 0;
             ASSERT_EQ(IFCmdGetRegister(c, 0xFF, 0xFF, 0x10, v), 0U);
         }},
        {"the answer expected",
         [](CommandContext& c) {
             uint8_t v = 0;
             ASSERT_EQ(IFCmdGetRegister(c, 0xFF, 0xFF, kVersionRegister, v), 0U);
         }},
        {"a flash chunk",
         [](CommandContext& c) {
             std::array<uint8_t, 128> chunk{};
             ASSERT_EQ(IFCmdReadFlashRom(c, 0xFF, 0xFF, 0x80, chunk, false), 0U);
         }},
        {"zeros (no answer yet)", [](CommandContext&) {}},
    };
    constexpr uint32_t kSoonMs = 200;
    for (const auto& before : befores) {
        for (const uint32_t slow : {1U, 3U, 6U}) {
            SCOPED_TRACE(std::string(before.name) + ", the answer before shows during " +
                         std::to_string(slow) + " packets");
            Bench bench({}, kSoonMs);
            ASSERT_EQ(IFCmdSetRegister(*bench.context, 0xFF, 0xFF, 0x10, 0x77), 0U);
            BridgeModel& model = bench.model;
            {
                auto other = OpenCommandContext(std::make_unique<EmulatedSectorReader>(model));
                before.run(*other);
            }
            model.AddFault(ParseFaults("stale count=" + std::to_string(slow)).value().front());
            auto fresh = OpenCommandContext(std::make_unique<EmulatedSectorReader>(model));
            const std::string printedBefore = bench.console.Text();
            const auto version = ReadFirmwareVersion(*fresh);
            if (version) {
                EXPECT_EQ(*version, kVersion);
            } else {
                EXPECT_EQ(version.error().status, STATUS_ANSWER_UNPROVEN);
            }
            uint8_t value = 0;
            const uint32_t status = WithFreshAnswer(*fresh, [&] {
                return WithData(*fresh, IFCmdGetRegister(*fresh, 0xFF, 0xFF, 0x10, value));
            });
            if (status == 0) {
                EXPECT_EQ(value, 0x77);
            } else {
                EXPECT_EQ(status, STATUS_ANSWER_UNPROVEN);
            }
            EXPECT_EQ(bench.console.Text(), printedBefore) << "the check prints nothing";
            EXPECT_TRUE(model.Stats().violations.empty());
        }
    }
}

// A bridge slow to replace its answer: for `lag` polls after each packet its acknowledgement
// sector still shows the answer before, and an answer nobody polled for shows only once the next
// packet begins, so the sector read before a packet may show one older still. Whatever showed
// before, a version, a register and the flash are read right, and nothing else is printed.
TEST(BridgeModel, ALaggingBridgeIsReadRight) {
    struct Before {
        const char* name;
        std::function<void(CommandContext&)> run; // another process's last exchange
    };
    const auto unguardedRead = [](uint16_t reg) {
        return [reg](CommandContext& c) {
            uint8_t v = 0;
            // Unguarded on a lagging bridge: takes the answer before its own and quits, so its
            // own answer is still to show.
            ASSERT_EQ(IFCmdGetRegister(c, 0xFF, 0xFF, reg, v), 0U);
        };
    };
    const auto guardedRead = [](uint16_t reg) {
        return [reg](CommandContext& c) {
            uint8_t v = 0;
            ASSERT_EQ(WithFreshAnswer(
                          c, [&] { return WithData(c, IFCmdGetRegister(c, 0xFF, 0xFF, reg, v)); }),
                      0U);
        };
    };
    const Before befores[] = {
        {"an older answer (the last version byte still to show)",
         [&](CommandContext& c) {
             unguardedRead(0x10)(c);
             unguardedRead(kVersionRegister + 5)(c);
         }},
        {"the newest answer (the last version byte)", guardedRead(kVersionRegister + 5)},
        {"the same answer as expected (the first version byte)", guardedRead(kVersionRegister)},
        {"an Identify's answer",
         [](CommandContext& c) {
             ASSERT_EQ(WithFreshAnswer(c, [&] { return IFCmdIdentify(c); }), 0U)
                 << "a guarded Identify waits for its own answer";
         }},
        {"nothing yet", [](CommandContext&) {}},
    };
    constexpr uint32_t kSoonMs = 200;
    for (const uint32_t lag : {1U, 3U, 6U}) {
        for (const auto& before : befores) {
            SCOPED_TRACE("lag " + std::to_string(lag) + ", the sector shows " + before.name);
            Bench bench({}, kSoonMs);
            ASSERT_EQ(IFCmdSetRegister(*bench.context, 0xFF, 0xFF, 0x10, 0x77), 0U);
            BridgeModel& model = bench.model;
            model.SetAnswerLag(lag);
            {
                auto other = OpenCommandContext(std::make_unique<EmulatedSectorReader>(model));
                before.run(*other);
            }
            auto fresh = OpenCommandContext(std::make_unique<EmulatedSectorReader>(model));
            const std::string printedBefore = bench.console.Text();
            const auto version = ReadFirmwareVersion(*fresh);
            ASSERT_TRUE(version.has_value()) << DescribeStatus(version.error().status);
            EXPECT_EQ(*version, kVersion);
            uint8_t value = 0;
            EXPECT_EQ(WithFreshAnswer(*fresh,
                                      [&] {
                                          return WithData(
                                              *fresh,
                                              IFCmdGetRegister(*fresh, 0xFF, 0xFF, 0x10, value));
                                      }),
                      0U);
            EXPECT_EQ(value, 0x77);
            // The version's sector, then an erased one: chunks that differ, then equal ones.
            FlashChannel flash(*fresh);
            std::vector<uint8_t> read(2 * kFlashSectorSize);
            for (const uint32_t sector : {0U, 1U}) {
                const ExchangeHold hold(*fresh);
                const uint32_t base = sector == 0 ? 0 : 0x1E000;
                for (uint32_t offset = 0; offset < kFlashSectorSize; offset += kChunkSize) {
                    const uint32_t at = sector * kFlashSectorSize + offset;
                    ASSERT_TRUE(flash.ReadChunk(base + offset,
                                                std::span(read).subspan(at).first<kChunkSize>()));
                }
            }
            const auto whole = model.Flash();
            EXPECT_TRUE(std::equal(read.begin(), read.begin() + kFlashSectorSize, whole.begin()));
            EXPECT_TRUE(
                std::equal(read.begin() + kFlashSectorSize, read.end(), whole.begin() + 0x1E000));
            EXPECT_EQ(bench.console.Text(), printedBefore) << "the proof prints nothing";
            EXPECT_TRUE(model.Stats().violations.empty());
        }
    }
}

TEST(BridgeModel, DelayedAnswerIsFoundByPolling) {
    BridgeConfig config;
    config.answerDelayPolls = 25;
    Bench bench(config);
    uint8_t value = 0;
    EXPECT_EQ(IFCmdGetRegister(*bench.context, 0xFF, 0xFF, 0xFF2, value), 0U);
    EXPECT_EQ(value, kVersion[1]);
    EXPECT_GE(bench.model.Stats().reads, 16U + 26U);
}

} // namespace
} // namespace vtx::emu
