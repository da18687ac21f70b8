// The firmware writer, reader and reset against the emulated bridge.
#include "base/try.hpp"
#include "bench_fixture.hpp"
#include "firmware/firmware.hpp"
#include "firmware/flash_channel.hpp"
#include "protocol/ack.hpp"
#include "support/console_capture.hpp"
#include "support/plain_writer_lines.hpp"

#include <gtest/gtest.h>

namespace vtx {
namespace {

using test::BridgeFixture;
using test::RandomBytes;

// Each case works out what every byte of the flash should be after the write, including the part
// above the written sectors, so a write outside the region would show as well as a wrong byte
// within it.
TEST(WriteFirmwareFile, WritesWholeSectorsPaddedWithErasedBytes) {
    struct Case {
        size_t fileSize;
        bool keepConfig;
        bool large;
        uint32_t sectors; // erased and written
    };
    // Sizes round up to whole sectors: 6000 bytes take 2, and an empty file still takes 1. Larger
    // files are cut at the region's end: 70000 bytes at 0xF000, which is 15 sectors, and 130000
    // bytes at 0x1F000, which is 31.
    for (const auto& c :
         {Case{4096, true, false, 1}, Case{0, true, false, 1}, Case{8192, true, false, 2},
          Case{6000, true, false, 2}, Case{70000, true, false, 15}, Case{130000, false, true, 31},
          Case{8192, false, false, 2}}) {
        SCOPED_TRACE(std::to_string(c.fileSize) + (c.keepConfig ? " keep" : " replace"));
        BridgeFixture bridge;
        ConsoleCapture console;
        const auto image = RandomBytes(c.fileSize, 2);
        const auto path = bridge.File("image.bin", image);
        // The progress value is shared by the whole program and keeps what the last write left in
        // it, so it is set back before each case.
        UpdatePro = 0;
        ASSERT_TRUE(
            WriteFirmwareFile(bridge.Context(), path.c_str(), c.keepConfig, c.large, false));
        EXPECT_EQ(UpdatePro.load(), 100.0);
        EXPECT_EQ(bridge.Commands(0x23), c.sectors);
        // This writer sends all 32 chunks of a sector, padding included; it does not leave out
        // erased ones as the planner does.
        EXPECT_EQ(bridge.Commands(0x25), 32U * c.sectors);
        // The single read fetches the 128-byte table to be kept. When the table is replaced
        // nothing is read at all, and neither way is the flash read back here.
        EXPECT_EQ(bridge.Commands(0x20), c.keepConfig ? 1U : 0U);
        const auto flash = bridge.Model().Flash();
        const auto& before = bridge.InitialFlash();
        for (size_t a = 0; a < flash.size(); ++a) {
            uint8_t expected = before[a]; // beyond the written sectors: untouched
            if (a < c.sectors * 4096U) {
                // For 6000 bytes, address 5999 comes from the image, 6000 to 8191 must be 0xFF,
                // and 8192 onwards keeps the old contents. With an empty file the size test fails
                // first, so the empty image is not indexed.
                expected =
                    a < std::min<size_t>(c.fileSize, c.large ? 0x1F000 : 0xF000) ? image[a] : 0xFF;
                // Applied last, because the kept table wins over both the image and the padding.
                if (c.keepConfig && a < 128) {
                    expected = before[a];
                }
            }
            ASSERT_EQ(flash[a], expected) << "flash address " << a;
        }
        EXPECT_TRUE(bridge.Model().Stats().violations.empty());
    }
}

TEST(WriteFirmwareFile, ConsoleLinesForTwoSectors) {
    BridgeFixture bridge;
    ConsoleCapture console;
    const auto path = bridge.File("two.bin", RandomBytes(8192, 3));
    ASSERT_TRUE(WriteFirmwareFile(bridge.Context(), path.c_str(), true, false, false));
    // The whole text is compared, the path included, so a changed, missing or extra line fails.
    EXPECT_EQ(console.Text(), test::PlainWriterLinesForTwoSectors(path));
}

TEST(WriteFirmwareFile, RetriesAndFailures) {
    struct Case {
        const char* what;
        std::string faults;
        bool result;
        std::string line; // a line the console must hold ("" for none)
        uint64_t erases;
        uint64_t writes;
        double progress;
    };
    // The image is three sectors, 96 writes. Two refusals at 0x1080 add two writes. At 0x2280 the
    // first two sectors took 64, the next six chunks one each, and the sixth two more tries: 72. A
    // failed table read stops before any erase. A refused erase of sector 1 makes 1 + 3 = 4
    // erases, with only sector 0's 32 writes done.
    const std::vector<Case> cases{
        {"write succeeds on the third issue",
         "status opcode=0x25 status=0xE0 count=2 address=0x1080", true, "", 3, 96 + 2, 100.0},
        {"chunk 5 of sector 2 fails three times",
         "status opcode=0x25 status=0xE0 count=3 address=0x2280", false,
         "\nWrite firmware file address = 0x2280 to VTX7740 fail!!!\n", 3, 64 + 6 + 2, 200.0 / 3},
        {"table read fails three times", "status opcode=0x20 status=0xD0 count=3", false,
         "\nRead CFG Table from form VTX7740 fail!!! ROM address = 0x0\n", 0, 0, 0.0},
        {"erase of sector 1 fails three times",
         "status opcode=0x23 status=0xE0 count=3 address=0x1000", false,
         "\nErase 4KB from ROM address 0x1000 fail!!!\n", 2 + 2, 32, 100.0 / 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BridgeFixture bridge(c.faults);
        ConsoleCapture console;
        const auto path = bridge.File("image.bin", RandomBytes(12288, 4));
        UpdatePro = 0;
        EXPECT_EQ(WriteFirmwareFile(bridge.Context(), path.c_str(), true, false, false), c.result);
        // A retry that succeeds in the end must leave no failure line, so the words appear exactly
        // when the call returns false.
        EXPECT_EQ(console.Text().find("fail!!!") != std::string::npos, !c.result) << console.Text();
        if (!c.line.empty()) {
            EXPECT_NE(console.Text().find(c.line), std::string::npos) << console.Text();
        }
        // Faulted issues count as commands too.
        EXPECT_EQ(bridge.Commands(0x23), c.erases);
        EXPECT_EQ(bridge.Commands(0x25), c.writes);
        // Progress moves only with finished sectors: a failure in the third of three leaves 200 /
        // 3, whatever chunk it reached. The comparison allows for rounding in such fractions.
        EXPECT_DOUBLE_EQ(UpdatePro.load(), c.progress);
    }
}

TEST(WriteFirmwareFile, UnreadableImages) {
    BridgeFixture bridge;
    ConsoleCapture console;
    const std::string missing = bridge.Path("missing.bin");
    EXPECT_FALSE(WriteFirmwareFile(bridge.Context(), missing.c_str(), true, false, false));
    EXPECT_EQ(console.Text(), "\nCan't open file: " + missing + "!!!\n");
    // A directory opens but cannot be read: a read error, not an empty image.
    const std::string directory = bridge.Path("");
    EXPECT_FALSE(WriteFirmwareFile(bridge.Context(), directory.c_str(), true, false, false));
    EXPECT_NE(console.Text().find("\nRead firmware file " + directory + " fail!!!\n"),
              std::string::npos);
    // The image is read before the bridge is touched, so even the table read has not been sent.
    EXPECT_EQ(bridge.Model().Stats().commands, 0U) << "nothing was sent to the bridge";
}

TEST(ReadFirmwareImage, SavesTheRegionIntoANewFile) {
    for (bool large : {false, true}) {
        SCOPED_TRACE(large);
        BridgeFixture bridge;
        ConsoleCapture console;
        const auto path = bridge.Path("backup.bin");
        ASSERT_TRUE(ReadFirmwareImage(bridge.Context(), path.c_str(), large, false));
        const auto saved = test::ReadFile(path);
        // 31 sectors of 4096 bytes for the large region and 15 for the small one. The last lines
        // printed, 0x1E000 and 0xE000, are the starts of the final sectors.
        const size_t size = large ? 126976 : 61440;
        ASSERT_EQ(saved.size(), size);
        EXPECT_TRUE(std::equal(saved.begin(), saved.end(), bridge.InitialFlash().begin()));
        EXPECT_TRUE(console.Text().starts_with(
            "Read 4K bytes every time...\nReading firmware from address 0x0......\n"));
        EXPECT_TRUE(
            console.Text().ends_with(large ? "address 0x1E000......\n" : "address 0xE000......\n"));
    }
}

TEST(ReadFirmwareImage, NeverWritesOverAnExistingFileOrLink) {
    BridgeFixture bridge;
    ConsoleCapture console;
    const auto existing = bridge.File("existing.bin", {1, 2, 3});
    EXPECT_FALSE(ReadFirmwareImage(bridge.Context(), existing.c_str(), false, false));
    EXPECT_EQ(console.Text(), "\nThe file " + existing + " already exists!!!\n");
    EXPECT_EQ(test::ReadFile(existing), (std::vector<uint8_t>{1, 2, 3}));
    const auto link = bridge.Path("link.bin");
    const auto target = bridge.Path("target.bin");
    // The link points to a file that does not exist. A check that follows links would find nothing
    // there, and opening the path would then create the target.
    std::filesystem::create_symlink(target, link);
    EXPECT_FALSE(ReadFirmwareImage(bridge.Context(), link.c_str(), false, false));
    EXPECT_FALSE(std::filesystem::exists(target)) << "the link was not followed";
    // Both refusals come before the first command, so no flash is read for a file that cannot be
    // saved.
    EXPECT_EQ(bridge.Model().Stats().commands, 0U);
}

TEST(ReadFirmwareImage, ChunkFailures) {
    struct Case {
        const char* what;
        std::string faults;
        bool result;
        size_t fileSize;
    };
    // 0x1180 is the fourth chunk of the second sector. Two failures are made good by the third try
    // and the file is complete; three end the read.
    for (const auto& c :
         {Case{"fails twice, then reads", "status opcode=0x20 status=0xC0 count=2 address=0x1180",
               true, 61440},
          Case{"fails three times at 0x1180",
               "status opcode=0x20 status=0xC0 count=3 address=0x1180", false, 4096}}) {
        SCOPED_TRACE(c.what);
        BridgeFixture bridge(c.faults);
        ConsoleCapture console;
        const auto path = bridge.Path("backup.bin");
        EXPECT_EQ(ReadFirmwareImage(bridge.Context(), path.c_str(), false, false), c.result);
        // After the failure the file holds the first sector only: the three chunks already read
        // from the second are not saved.
        EXPECT_EQ(test::ReadFile(path).size(), c.fileSize);
        EXPECT_EQ(
            console.Text().find("\nRead firmware image address = 0x1180 form VTX7740 fail!!!\n") !=
                std::string::npos,
            !c.result);
    }
}

TEST(ReadFirmwareImage, AnAnswerLeftFromThePreviousReadIsNeverSavedAsAChunk) {
    // Sectors 2 and 3 are erased: equal neighbouring chunks, where a stale answer looks exactly
    // like a real one.
    std::vector<uint8_t> flash = RandomBytes(128 * 1024, 5);
    std::fill(flash.begin() + 0x2000, flash.begin() + 0x4000, 0xFF);
    // The faults differ in when the old answers begin and how many there are. A long run of them
    // may use up the retries, so the test accepts either result and checks what was saved.
    for (const auto* faults : {"stale after=20", "stale after=20 count=3", "stale after=70",
                               "stale after=70 count=3", "stale after=100 count=99"}) {
        SCOPED_TRACE(faults);
        BridgeFixture bridge(faults);
        // This replaces the fixture's own random contents, so the saved file is compared with the
        // local flash and not with InitialFlash().
        bridge.Model().LoadFlash(flash);
        ConsoleCapture console;
        const auto path = bridge.Path("backup.bin");
        const bool saved = ReadFirmwareImage(bridge.Context(), path.c_str(), false, false);
        // Without this the case could pass with no stale answer ever given.
        EXPECT_GT(bridge.Model().Stats().faultsFired, 0U);
        const auto file = test::ReadFile(path);
        if (saved) {
            EXPECT_EQ(file.size(), 0xF000U);
        }
        // Saved or stopped at a chunk that kept failing, every byte written is the flash's own.
        ASSERT_LE(file.size(), flash.size());
        EXPECT_TRUE(std::equal(file.begin(), file.end(), flash.begin()));
    }
}

// Counts the polls of each answer wait that ran out: the reads of the acknowledgement sector since
// the packet's last read, when the poll marks that it gave up.
class PollCounter final : public SectorReader {
  public:
    explicit PollCounter(emu::BridgeModel& model) : inner_(model) {}
    [[nodiscard]] bool ReadSector(uint32_t lba, std::span<uint8_t, kSectorSize> out) override {
        // A read of any other sector starts the count again, so at the moment a wait runs out
        // polls_ holds only the polls of that wait.
        polls_ = lba == ACK_LBA ? polls_ + 1 : 0;
        return inner_.ReadSector(lba, out);
    }
    [[nodiscard]] int Handle() const override { return inner_.Handle(); }
    void lock() override { inner_.lock(); }
    void unlock() override { inner_.unlock(); }
    void Mark(std::string_view kind, std::string_view /*text*/) override {
        if (kind == "wait-out") {
            waitsOut.push_back(polls_);
        }
    }
    // One entry for each wait that ran out, in order.
    std::vector<uint64_t> waitsOut;

  private:
    emu::EmulatedSectorReader inner_;
    uint64_t polls_ = 0;
};

// The answer wait learns each kind of command from this bridge's answers. A packet that another
// reader broke is sent again after a few polls, where the whole wait is a million; an erase
// that takes its time (20 ms here, after flash reads that answered at once) is never sent again
// early, so each sector is erased exactly once, and every write is carried out once.
TEST(AnswerWait, ABrokenPacketCostsAFewPollsAndASlowEraseIsNeverSentTwice) {
    emu::BridgeConfig config;
    // Delays in microseconds by opcode: 20000 for an erase, 300 for a write. Other commands have
    // none here, so the reads teach the wait to expect quick answers before the slow erases come.
    config.answerDelayMicros = {{0x23, 20000}, {0x25, 300}};
    // Five chunk reads broken, then five packets of the write, each alone (the packet sent again
    // goes through).
    std::string faults;
    for (const int after : {20, 26, 32, 38, 44}) {
        faults += "stray lba=0 at=6 after=" + std::to_string(after) + "\n";
    }
    // The 64 reads above are 128 commands with their Identifies; these land amid the writes.
    for (const int after : {140, 150, 180, 205, 240}) {
        faults += "stray lba=0 at=9 after=" + std::to_string(after) + "\n";
    }
    config.faults = emu::ParseFaults(faults).value();
    emu::BridgeModel model(config);
    const auto before = RandomBytes(128 * 1024, 4);
    model.LoadFlash(before);
    auto owned = std::make_unique<PollCounter>(model);
    // Taken before the move: the context then owns the object, but its address does not change, so
    // the reference is good for as long as the context lives.
    PollCounter& counter = *owned;
    auto context = OpenCommandContext(std::move(owned));
    FlashChannel channel(*context);
    // 64 chunks are the first two sectors. Each read must succeed with the right bytes, the five
    // whose packets are broken included.
    for (uint32_t address = 0; address < 64 * kChunkSize; address += kChunkSize) {
        std::array<uint8_t, kChunkSize> chunk{};
        ASSERT_TRUE(channel.ReadChunk(address, chunk).has_value()) << Hex(address);
        ASSERT_TRUE(std::equal(chunk.begin(), chunk.end(), before.begin() + address))
            << Hex(address);
    }
    // Checked before the write begins, because its broken packets add entries of their own.
    ASSERT_EQ(counter.waitsOut.size(), 5U) << "each broken read ran out once";
    for (const uint64_t polls : counter.waitsOut) {
        // The whole wait is over a million polls of the in-process bridge.
        EXPECT_LE(polls, 5000U) << "a broken read is sent again after a few polls";
    }

    // Only its temporary directory is used, to hold the image; the write below goes to the bridge
    // with the delays.
    BridgeFixture files;
    ConsoleCapture console;
    const auto image = RandomBytes(4 * 4096, 5);
    const auto path = files.File("image.bin", image);
    // The table is replaced, not kept, so the image should reach the flash unaltered from address
    // 0.
    ASSERT_TRUE(WriteFirmwareFile(*context, path.c_str(), false, false, false));
    const auto stats = model.Stats();
    EXPECT_EQ(stats.commandsByOpcode.at(0x23), 4U) << "no erase was sent again early";
    EXPECT_EQ(stats.commandsByOpcode.at(0x25), 4U * 32U) << "every write carried out once";
    // Five faults in the reads and five in the write: all of them struck, and the erase and write
    // counts above are still exact. A broken packet is therefore not counted as a command carried
    // out, only the one sent again.
    EXPECT_EQ(stats.faultsFired, 10U);
    const auto flash = model.Flash();
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_TRUE(stats.violations.empty());
}

TEST(ResetVTX7740, AttemptLines) {
    struct Case {
        const char* what;
        std::string faults;
        bool result;
        std::string lines;
    };
    // The counter in the line is the number of tries left, this one included, so it runs from 3
    // down to 1.
    const std::string a3 = "Send Reset to Drive 0x1A. Retry counter = 3\n";
    const std::string a2 = "Send Reset to Drive 0x1A. Retry counter = 2\n";
    const std::string a1 = "Send Reset to Drive 0x1A. Retry counter = 1\n";
    // A fault without a count strikes once, so the second try succeeds and two lines are printed.
    // Status 0x20 passes for a flash write but not for a reset.
    for (const auto& c :
         {Case{"first issue", "", true, a3},
          Case{"second issue (0x20 is a failure for reset)", "status opcode=0xF0 status=0x20", true,
               a3 + a2},
          Case{"never", "status opcode=0xF0 status=0x20 count=3", false, a3 + a2 + a1}}) {
        SCOPED_TRACE(c.what);
        BridgeFixture bridge(c.faults);
        ConsoleCapture console;
        EXPECT_EQ(ResetVTX7740(bridge.Context()), c.result);
        EXPECT_EQ(console.Text(), c.lines);
    }
    // A path that cannot be opened still yields a context to call with. The reset then makes its
    // tries down to the last and returns false. The drive number 0xFFFFFFFF is -1 shown as an
    // unsigned 32-bit value.
    auto unopened = OpenCommandContext("/nonexistent/vtx-node");
    ConsoleCapture console;
    EXPECT_FALSE(ResetVTX7740(*unopened));
    EXPECT_NE(console.Text().find("Send Reset to Drive 0xFFFFFFFF. Retry counter = 1\n"),
              std::string::npos);
}

} // namespace
} // namespace vtx
