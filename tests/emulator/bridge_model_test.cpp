// The host's commands against the emulated bridge: real answers, the flash, host bugs made
// visible as violations, and every fault kind giving the status the host promises.
#include "bridge_bench.hpp"
#include "emulator/bridge_model.hpp"
#include "firmware/flash_channel.hpp"
#include "firmware/version.hpp"
#include "protocol/ack.hpp"
#include "protocol/command.hpp"
#include "protocol/console.hpp"
#include "protocol/status.hpp"
#include "support/console_capture.hpp"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <numeric>

namespace vtx::emu {
namespace {

using model_test::Bench;
using model_test::kVersion;

TEST(BridgeModel, AnswersAllSeventeenCommands) {
    Bench bench;
    auto& c = *bench.context;
    std::array<uint8_t, 64> topology{};
    std::array<uint8_t, 15> bist{};
    std::array<uint8_t, 47> capabilities{};
    std::array<uint8_t, 128> chunk{};
    std::array<uint8_t, 68> raid{};
    std::array<uint8_t, 384> disks{};
    std::array<uint8_t, 8> enclosure{};
    uint8_t value = 0;
    std::array<uint8_t, 128> mode{};

    EXPECT_EQ(IFCmdIdentify(c), 0U);
    EXPECT_EQ(IFCmdGetTopology(c, topology), 0U);
    EXPECT_EQ(topology[0], 5);
    EXPECT_EQ(IFCmdSetRegister(c, 0xFF, 0xFF, 0x1234, 0x5A), 0U);
    EXPECT_EQ(IFCmdGetRegister(c, 0xFF, 0xFF, 0x1234, value), 0U);
    EXPECT_EQ(value, 0x5A);
    EXPECT_EQ(IFCmdBistStart(c, 0x00, 0x00, 7, 8, 9), 0U);
    EXPECT_EQ(IFCmdBistStop(c, 0x00, 0x00, bist), 0U);
    EXPECT_EQ((std::array<uint8_t, 4>{bist[0], bist[1], bist[2], bist[3]}),
              (std::array<uint8_t, 4>{1, 7, 8, 9}));
    EXPECT_EQ(IFCmdGetCapabilities(c, 0xFF, 0xFF, capabilities), 0U);
    EXPECT_EQ(std::string(capabilities.begin(), capabilities.begin() + 7), "VTX7740");
    EXPECT_EQ(IFCmdModeChange(c, 0xFF, 0xFF, mode), 0U);
    EXPECT_EQ(IFCmdReadFlashRom(c, 0xFF, 0xFF, 0x80, chunk, false), 0U);
    EXPECT_TRUE(std::equal(kVersion.begin(), kVersion.end(), chunk.begin()));
    EXPECT_EQ(IFCmdEraseFlashRomSector(c, 0xFF, 0xFF, 0x10000, false), 0U);
    std::iota(chunk.begin(), chunk.end(), uint8_t{0});
    EXPECT_EQ(IFCmdWriteFlashRom(c, 0xFF, 0xFF, 0x10080, chunk, false), 0U);
    EXPECT_EQ(IFCmdGetRAIDStatus(c, 0xFF, 0xFF, raid), 0U);
    EXPECT_EQ(raid[2], 1);
    EXPECT_EQ(IFCmdGetDiskStatus(c, 0xFF, 0xFF, disks), 0U);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(disks.data() + 8)), "EMULATED DISK 0");
    EXPECT_EQ(IFCmdRebuild(c, 0xFF, 0xFF, 0x81, 0), 0U);
    EXPECT_EQ(IFCmdVerify(c, 0xFF, 0xFF, 0x81, 0), 0U);
    EXPECT_EQ(IFCmdGetEnclosureStatus(c, 0xFF, 0xFF, enclosure), 0U);
    EXPECT_EQ(enclosure[0], 35);
    EXPECT_EQ(IFCmdReset(c, 0xFF, 0xFF), 0U);
    EXPECT_EQ(IFCmdGetRegister(c, 0xFF, 0xFF, 0x1234, value), 0U);
    EXPECT_EQ(value, 0) << "reset clears the registers";

    const auto stats = bench.model.Stats();
    EXPECT_TRUE(stats.violations.empty()) << stats.violations.front();
    EXPECT_EQ(stats.commands, 18U);
    EXPECT_EQ(stats.commandsByOpcode.size(), 17U);
}

TEST(BridgeModel, FlashBehavesAsNor) {
    Bench bench;
    auto& c = *bench.context;
    std::array<uint8_t, 128> chunk{};
    // Version registers show the version bytes of the flash.
    for (uint16_t i = 0; i < 6; ++i) {
        uint8_t value = 0;
        ASSERT_EQ(IFCmdGetRegister(c, 0xFF, 0xFF, static_cast<uint16_t>(0xFF1 + i), value), 0U);
        EXPECT_EQ(value, kVersion[i]);
    }
    ASSERT_EQ(IFCmdEraseFlashRomSector(c, 0xFF, 0xFF, 0, false), 0U);
    ASSERT_EQ(IFCmdReadFlashRom(c, 0xFF, 0xFF, 0x80, chunk, false), 0U);
    EXPECT_TRUE(std::ranges::all_of(chunk, [](uint8_t b) { return b == 0xFF; })) << "erased";

    chunk.fill(0x0F);
    ASSERT_EQ(IFCmdWriteFlashRom(c, 0xFF, 0xFF, 0x80, chunk, false), 0U);
    EXPECT_TRUE(bench.model.Stats().violations.empty());
    chunk.fill(0xF0); // raises bits that are 0 now
    ASSERT_EQ(IFCmdWriteFlashRom(c, 0xFF, 0xFF, 0x80, chunk, false), 0U);
    ASSERT_EQ(bench.model.Stats().violations.size(), 1U);
    EXPECT_NE(bench.model.Stats().violations[0].find("0 to 1"), std::string::npos);
    ASSERT_EQ(IFCmdReadFlashRom(c, 0xFF, 0xFF, 0x80, chunk, false), 0U);
    EXPECT_EQ(chunk[0], 0x00) << "a write only clears bits";

    ASSERT_EQ(IFCmdReadFlashRom(c, 0xFF, 0xFF, 0x40000, chunk, false), 0U);
    EXPECT_TRUE(std::ranges::all_of(chunk, [](uint8_t b) { return b == 0xFF; }))
        << "beyond the flash";
}

// A host that reads a wrong sequence: each must be dropped and reported, and not answered.
TEST(BridgeModel, HostBugsBecomeViolations) {
    // The Identify packet: header, 00 04 EF FF, 10 CF DF EF, CRC 1B DF 38 2E.
    const std::vector<uint32_t> good{0x43,  0x71,  0xA7,  0xDF,  0x100, 0x104, 0x1EF, 0x1FF,
                                     0x210, 0x2CF, 0x2DF, 0x2EF, 0x41B, 0x4DF, 0x438, 0x42E};
    // GetRegister 0xFF1 with parameter block 50 CF 0F F1 has no equal neighbours; a parameter
    // block 20 00 00 00 (flash read at 0) needs two separators.
    struct Case {
        const char* what;
        std::vector<uint32_t> reads;
        const char* expected;
    };
    auto crcSwapped = good;
    std::swap(crcSwapped[12], crcSwapped[15]);
    std::swap(crcSwapped[13], crcSwapped[14]);
    auto withAckRead = good;
    withAckRead.insert(withAckRead.begin() + 8, 0x11);
    const std::vector<Case> cases{
        {"CRC in the wrong byte order", crcSwapped, "CRC mismatch"},
        {"missing separator",
         {0x43, 0x71, 0xA7, 0xDF, 0x100, 0x104, 0x1EF, 0x1FF, 0x220, 0x200, 0x200},
         "missing separator"},
        {"separator between different bytes",
         {0x43, 0x71, 0xA7, 0xDF, 0x100, 0x5FFF, 0x104},
         "separator between"},
        {"header out of order", {0x43, 0xA7}, "header"},
        {"acknowledgement read inside the packet", withAckRead, "acknowledgement sector"},
        {"separator before the packet", {0x5FFF, 0x43}, "outside a packet"},
        {"packet restarted", {0x43, 0x71, 0xA7, 0x43}, "new packet began"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bench bench;
        std::array<uint8_t, 512> sector{};
        for (uint32_t lba : c.reads) {
            ASSERT_EQ(bench.model.Read(lba, sector), 512U);
        }
        const auto stats = bench.model.Stats();
        ASSERT_EQ(stats.violations.size(), 1U);
        EXPECT_NE(stats.violations[0].find(c.expected), std::string::npos) << stats.violations[0];
        EXPECT_EQ(stats.commands, 0U);
        ASSERT_EQ(bench.model.Read(0x11, sector), 512U);
        EXPECT_FALSE(AckSector::HasSignatures(sector.data())) << "a dropped packet gets no answer";
    }
}

TEST(BridgeModel, PayloadShortByOneByteIsCaught) {
    // A write packet read with 127 payload bytes: the first CRC byte is then taken for the last
    // payload byte, and the read after it falls outside the payload group... or the CRC fails.
    Bench bench;
    std::array<uint8_t, 512> sector{};
    std::vector<uint32_t> reads{0x43,  0x71,  0xA7,  0xDF,   0x101, 0x105,  0x1EF,
                                0x1FF, 0x225, 0x200, 0x5FFF, 0x200, 0x5FFF, 0x200};
    for (uint32_t i = 0; i < 127; ++i) {
        reads.push_back(0x300 + (i & 0x7FU));
    }
    for (uint32_t lba : {0x412U, 0x434U, 0x456U, 0x478U}) {
        reads.push_back(lba);
    }
    for (uint32_t lba : reads) {
        ASSERT_EQ(bench.model.Read(lba, sector), 512U);
    }
    const auto stats = bench.model.Stats();
    ASSERT_EQ(stats.violations.size(), 1U);
    EXPECT_NE(stats.violations[0].find("payload"), std::string::npos) << stats.violations[0];
    EXPECT_EQ(stats.flashWrites, 0U);
}

TEST(BridgeModel, EveryFaultGivesTheHostsPromisedStatus) {
    struct Case {
        const char* what;
        std::string faults;
        std::function<uint32_t(CommandContext&)> call;
        uint32_t expected;
    };
    auto getRegister = [](CommandContext& c) {
        uint8_t value = 0;
        return IFCmdGetRegister(c, 0xFF, 0xFF, 0xFF1, value);
    };
    auto erase = [](CommandContext& c) {
        return IFCmdEraseFlashRomSector(c, 0xFF, 0xFF, 0x2000, false);
    };
    auto write = [](CommandContext& c) {
        std::array<uint8_t, 128> chunk{};
        chunk.fill(0x12); // equal neighbours: the payload needs separator reads
        return IFCmdWriteFlashRom(c, 0xFF, 0xFF, 0x2000, chunk, false);
    };
    const std::vector<Case> cases{
        {"bridge status", "status opcode=0x23 status=0xE0", erase, 0xE0},
        {"bridge status at another address", "status opcode=0x23 status=0xE0 address=0x3000", erase,
         0},
        // A lost answer is sent once more in the same exchange: one loss is made good there,
        // two are a timeout.
        {"no answer once, sent again", "noanswer opcode=0x50", getRegister, 0},
        {"no answer", "noanswer opcode=0x50 count=2", getRegister, STATUS_ACK_TIMEOUT},
        {"read error on the acknowledgement", "readerror lba=0x11", getRegister,
         STATUS_ACK_READ_FAILED},
        {"short read on the acknowledgement", "shortread lba=0x11", getRegister,
         STATUS_ACK_READ_FAILED},
        {"read error inside the packet", "readerror lba=0x2CF", getRegister, STATUS_SEND_FAILED},
        {"stray read inside the packet", "stray lba=0 at=6 count=2", getRegister,
         STATUS_ACK_TIMEOUT},
        {"stray read before the separators of a payload", "stray lba=0 at=6 count=2", write,
         STATUS_ACK_TIMEOUT},
        {"power cut", "powercut after=0", getRegister, STATUS_ACK_TIMEOUT},
    };
    constexpr uint32_t kSoonMs = 100; // the lost answers end at the real-time bound
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BridgeConfig config;
        config.faults = ParseFaults(c.faults).value();
        Bench bench(config, kSoonMs);
        EXPECT_EQ(c.call(*bench.context), c.expected);
        const auto stats = bench.model.Stats();
        EXPECT_TRUE(stats.violations.empty()) << stats.violations.front();
        if (std::string(c.what) != "power cut") {
            // Each fault fires once; the next command goes through.
            EXPECT_EQ(c.call(*bench.context), 0U);
        }
    }
}

TEST(BridgeModel, AFaultWithAfterWaitsForThatManyCommands) {
    BridgeConfig config;
    config.faults = ParseFaults("readerror lba=0x11 after=2\nstatus opcode=0x50 status=0xE0 "
                                "after=3")
                        .value();
    Bench bench(config);
    auto& c = *bench.context;
    uint8_t value = 0;
    // A command counts as executed once the bridge ran it, before the host reads the answer.
    EXPECT_EQ(IFCmdGetRegister(c, 0xFF, 0xFF, 0xFF1, value), 0U) << "command 1";
    EXPECT_EQ(IFCmdGetRegister(c, 0xFF, 0xFF, 0xFF1, value), STATUS_ACK_READ_FAILED)
        << "the answer to command 2 comes after two executed commands";
    EXPECT_EQ(IFCmdGetRegister(c, 0xFF, 0xFF, 0xFF1, value), 0U) << "command 3";
    EXPECT_EQ(IFCmdGetRegister(c, 0xFF, 0xFF, 0xFF1, value), 0xE0U) << "after three";
    EXPECT_EQ(IFCmdGetRegister(c, 0xFF, 0xFF, 0xFF1, value), 0U) << "each fired once";
}

TEST(BridgeModel, PowerCutKeepsTheFlashAndEndsOnPowerOn) {
    BridgeConfig config;
    config.faults = ParseFaults("powercut after=2").value();
    Bench bench(config);
    auto& c = *bench.context;
    std::array<uint8_t, 128> chunk{};
    chunk.fill(0x12);
    ASSERT_EQ(IFCmdEraseFlashRomSector(c, 0xFF, 0xFF, 0x1000, false), 0U);
    ASSERT_EQ(IFCmdWriteFlashRom(c, 0xFF, 0xFF, 0x1000, chunk, false), 0U);
    EXPECT_EQ(IFCmdWriteFlashRom(c, 0xFF, 0xFF, 0x1080, chunk, false), STATUS_ACK_TIMEOUT);
    EXPECT_TRUE(bench.model.Stats().poweredOff);
    const auto flash = bench.model.Flash();
    EXPECT_EQ(flash[0x1000], 0x12);
    EXPECT_EQ(flash[0x1080], 0xFF) << "the command after the cut was not executed";
    bench.model.PowerOn();
    EXPECT_EQ(IFCmdWriteFlashRom(c, 0xFF, 0xFF, 0x1080, chunk, false), 0U);
    EXPECT_EQ(bench.model.Flash()[0x1080], 0x12);
}

} // namespace
} // namespace vtx::emu

namespace vtx::emu {
namespace {

TEST(BridgeModel, ForeignReadsNeverCountAsHostBugs) {
    BridgeModel model({});
    std::array<uint8_t, 512> sector{};
    // A probe sweeping sectors 0x40 to 0x48 in one request passes LBA 0x43 without starting a
    // packet...
    for (uint32_t lba = 0x40; lba < 0x48; ++lba) {
        ASSERT_EQ(model.Read(lba, sector, BridgeModel::Origin::Foreign), 512U);
    }
    // ...and one arriving inside a packet breaks it, which the host sees as no answer. The rest
    // of the host's packet, its separator reads included, is no fault of the host.
    for (uint32_t lba : {0x43U, 0x71U, 0xA7U, 0xDFU}) {
        ASSERT_EQ(model.Read(lba, sector), 512U);
    }
    ASSERT_EQ(model.Read(0x800, sector, BridgeModel::Origin::Foreign), 512U);
    for (uint32_t lba : {0x100U, 0x5FFFU, 0x104U, 0x1EFU, 0x1FFU, 0x210U, 0x2CFU, 0x2DFU, 0x2EFU,
                         0x41BU, 0x4DFU, 0x438U, 0x42EU}) {
        ASSERT_EQ(model.Read(lba, sector), 512U);
    }
    const auto stats = model.Stats();
    EXPECT_EQ(stats.foreignReads, 9U);
    EXPECT_EQ(stats.commands, 0U);
    EXPECT_TRUE(stats.violations.empty()) << stats.violations.front();
}

} // namespace
} // namespace vtx::emu
