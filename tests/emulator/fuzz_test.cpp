// Seeded random inputs for the two parsers of outside input in the emulator: the packet decoder
// (a stream of sector reads) and the fault-file parser (text). Run under ASan and UBSan by the
// test command, they look for crashes, overflows and undefined behaviour; each also checks a
// property that must hold whatever came in. The seed is fixed, so a failure repeats.
#include "emulator/bridge_model.hpp"
#include "emulator/faults.hpp"
#include "protocol/command.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace vtx::emu {
namespace {

constexpr uint32_t kSeed = 7740;

// Records the LBAs that real commands read, to seed the mutations with whole packets.
class RecordingReader final : public SectorReader {
  public:
    RecordingReader(BridgeModel& model, std::vector<uint32_t>& lbas) : inner_(model), lbas_(lbas) {}
    [[nodiscard]] bool ReadSector(uint32_t lba, std::span<uint8_t, kSectorSize> out) override {
        lbas_.push_back(lba);
        return inner_.ReadSector(lba, out);
    }
    [[nodiscard]] int Handle() const override { return inner_.Handle(); }
    void lock() override { inner_.lock(); }
    void unlock() override { inner_.unlock(); }

  private:
    EmulatedSectorReader inner_;
    std::vector<uint32_t>& lbas_;
};

std::vector<std::vector<uint32_t>> RecordedPackets() {
    BridgeModel model{BridgeConfig{}};
    std::vector<std::vector<uint32_t>> packets;
    auto record = [&](auto&& command) {
        std::vector<uint32_t> lbas;
        auto context = OpenCommandContext(std::make_unique<RecordingReader>(model, lbas));
        EXPECT_EQ(command(*context), 0U);
        packets.push_back(lbas);
    };
    std::array<uint8_t, 128> chunk{};
    chunk.fill(0x5A); // equal neighbours: separator reads in the payload
    record([](CommandContext& c) {
        uint8_t value = 0;
        return IFCmdGetRegister(c, 0xFF, 0xFF, 0xFF1, value);
    });
    record(
        [](CommandContext& c) { return IFCmdEraseFlashRomSector(c, 0xFF, 0xFF, 0x3000, false); });
    record(
        [&](CommandContext& c) { return IFCmdWriteFlashRom(c, 0xFF, 0xFF, 0x3000, chunk, false); });
    record(
        [&](CommandContext& c) { return IFCmdReadFlashRom(c, 0xFF, 0xFF, 0x3000, chunk, false); });
    record([](CommandContext& c) { return IFCmdIdentify(c); });
    return packets;
}

TEST(Fuzz, ThePacketDecoderSurvivesAnyReadsAndUnderstandsTheNextWholePacket) {
    const auto packets = RecordedPackets();
    std::mt19937 random(kSeed);
    auto pick = [&](uint32_t below) { return static_cast<uint32_t>(random() % below); };
    // LBAs that mean something to the decoder, and any others.
    const uint32_t special[] = {0x43,  0x71,  0xA7,  0xDF,  0x11,  0x5FFF, 0x100,   0x1FF,  0x200,
                                0x2FF, 0x300, 0x3FF, 0x400, 0x4FF, 0x0,    0x1FFFF, 0x20000};
    for (int round = 0; round < 600; ++round) {
        BridgeConfig config;
        config.diskSectors = 0x20000;
        BridgeModel model(config);
        const auto flashBefore = model.Flash();
        std::array<uint8_t, kSectorSize> sector{};
        for (int burst = 0; burst < 20; ++burst) {
            std::vector<uint32_t> reads = packets[pick(packets.size())];
            switch (pick(6)) {
            case 0: // random LBAs
                reads.assign(1 + pick(200), 0);
                for (auto& lba : reads) {
                    lba = pick(2) == 0 ? special[pick(std::size(special))] : random();
                }
                break;
            case 1: // one read dropped
                reads.erase(reads.begin() + pick(reads.size()));
                break;
            case 2: // one read changed
                reads[pick(reads.size())] ^= 1U << pick(12);
                break;
            case 3: // one read repeated
                reads.insert(reads.begin() + pick(reads.size()), reads[pick(reads.size())]);
                break;
            case 4: // cut short
                reads.resize(pick(reads.size()));
                break;
            default: // whole
                break;
            }
            for (uint32_t lba : reads) {
                const auto origin =
                    pick(50) == 0 ? BridgeModel::Origin::Foreign : BridgeModel::Origin::Sector;
                (void)model.Read(lba, sector, origin);
            }
        }
        // Whatever came before, a whole packet is understood and answered.
        auto context = OpenCommandContext(std::make_unique<EmulatedSectorReader>(model));
        uint8_t value = 0;
        ASSERT_EQ(IFCmdGetRegister(*context, 0xFF, 0xFF, 0xFF1, value), 0U) << "round " << round;
        EXPECT_EQ(value, model.Flash()[kVersionOffset]);
        // The only packets that could change the flash were whole, valid erase and write packets.
        if (model.Stats().flashErases == 0 && model.Stats().flashWrites == 0) {
            EXPECT_EQ(model.Flash(), flashBefore) << "round " << round;
        }
    }
}

TEST(Fuzz, TheFaultParserReadsOrNamesTheLineOfAnyText) {
    std::mt19937 random(kSeed);
    auto pick = [&](uint32_t below) { return static_cast<uint32_t>(random() % below); };
    const char* words[] = {
        "status",  "noanswer",   "readerror",  "shortread",   "stray", "stale",  "powercut",
        "opcode=", "status=",    "address=",   "lba=",        "at=",   "count=", "after=",
        "0x",      "0X",         "=",          "#",           "\n",    " ",      "\t",
        "-1",      "4294967295", "4294967296", "0xFFFFFFFFF", "0x100", "255",    "ff"};
    for (int round = 0; round < 100000; ++round) {
        std::string text;
        const uint32_t length = pick(40);
        for (uint32_t i = 0; i < length; ++i) {
            if (pick(8) == 0) {
                text += static_cast<char>(random()); // any byte, NUL included
            } else {
                text += words[pick(std::size(words))];
                if (pick(3) == 0) {
                    text += std::to_string(random() % 1000);
                }
            }
        }
        const auto parsed = ParseFaults(text);
        if (!parsed) {
            EXPECT_TRUE(parsed.error().message.starts_with("line ")) << parsed.error().message;
            continue;
        }
        for (const Fault& fault : *parsed) {
            EXPECT_LE(static_cast<int>(fault.kind), static_cast<int>(FaultKind::PowerCut));
        }
    }
}

} // namespace
} // namespace vtx::emu
