// The update planner against the emulated bridge: skipping, repairing, power cuts, interruption
// and the progress it reports.
#include "bench_fixture.hpp"
#include "firmware/planner.hpp"
#include "support/console_capture.hpp"

#include <gtest/gtest.h>

namespace vtx {
namespace {

using test::BridgeFixture;
using test::RandomBytes;

// The outcome of one update together with its progress reports, in the order they arrived.
struct Run {
    UpdateResult result;
    std::vector<FlashProgress> progress;
};

// Reads, plans and applies an image as the command line does.
Run Update(BridgeFixture& bridge, const std::vector<uint8_t>& image, PlanOptions options = {},
           std::stop_token stop = {}, std::function<void(const FlashProgress&)> also = {}) {
    Run run;
    ConsoleCapture console; // the erase and write lines
    FlashUpdater updater(bridge.Context(), options, [&](const FlashProgress& p) {
        // Stored before the extra hook runs, so the report on which a hook asks for a stop is
        // still in the record.
        run.progress.push_back(p);
        if (also) {
            also(p);
        }
    });
    // The order matters: the target takes the configuration table from the contents just read, and
    // Apply compares the target with those same contents to find the sectors to change. Both need
    // this read to succeed, so a fault given to Update has to strike after it.
    const auto current = updater.ReadCurrent();
    EXPECT_TRUE(current.has_value());
    const auto target = BuildTarget(image, *current, options.config);
    run.result = updater.Apply(*current, target, stop);
    return run;
}

// Equal neighbours are allowed, a step back is not. A failed ASSERT leaves only this helper, which
// therefore returns void, and the calling test carries on.
void ExpectMonotonicToHundred(const std::vector<FlashProgress>& progress, bool complete) {
    ASSERT_FALSE(progress.empty());
    for (size_t i = 1; i < progress.size(); ++i) {
        ASSERT_GE(progress[i].percent, progress[i - 1].percent) << "step " << i;
        ASSERT_LE(progress[i].percent, 100.0);
    }
    // An update that stopped early may end at any percentage, so its caller passes false and only
    // the order and the upper bound are checked.
    if (complete) {
        EXPECT_EQ(progress.back().percent, 100.0);
    }
}

// Builds from the flash as it was before any update, so the answer stays the same however often
// the bridge has been written since.
std::vector<uint8_t> Expected(const BridgeFixture& bridge, const std::vector<uint8_t>& image) {
    return BuildTarget(image, bridge.InitialFlash(), ConfigTable::KeepBridges);
}

// Compares only as many bytes as the target has; flash above the target is not looked at. The
// target must not be longer than the flash.
bool FlashHolds(BridgeFixture& bridge, const std::vector<uint8_t>& target) {
    const auto flash = bridge.Model().Flash();
    return std::equal(target.begin(), target.end(), flash.begin());
}

TEST(BuildTarget, PadsTheLastSectorAndKeepsTheTable) {
    const std::vector<uint8_t> current(0xF000, 0x11);
    const std::vector<uint8_t> image(6000, 0x22);
    // 6000 bytes round up to two sectors, 8192 bytes. Bytes 0 to 127 come from the current flash,
    // 128 to 5999 from the image, and 6000 to 8191 are filled with 0xFF, the erased value.
    const auto kept = BuildTarget(image, current, ConfigTable::KeepBridges);
    ASSERT_EQ(kept.size(), 8192U);
    EXPECT_EQ(kept[0], 0x11);
    EXPECT_EQ(kept[127], 0x11);
    EXPECT_EQ(kept[128], 0x22);
    EXPECT_EQ(kept[5999], 0x22);
    EXPECT_EQ(kept[6000], 0xFF);
    // With the file's own table there is no exception at the start: byte 0 comes from the image.
    EXPECT_EQ(BuildTarget(image, current, ConfigTable::TakeFiles)[0], 0x22);
    EXPECT_EQ(BuildTarget({}, current, ConfigTable::KeepBridges).size(), 4096U)
        << "at least a sector";
}

TEST(FlashUpdater, IdenticalImageIssuesNoErase) {
    BridgeFixture bridge;
    // 0xF000 bytes are the 15 sectors of 4096 bytes that the updater reads.
    const std::vector<uint8_t> image(bridge.InitialFlash().begin(),
                                     bridge.InitialFlash().begin() + 0xF000);
    const auto run = Update(bridge, image);
    EXPECT_EQ(run.result.outcome, Outcome::Success);
    EXPECT_EQ(bridge.Commands(0x23), 0U);
    EXPECT_EQ(bridge.Commands(0x25), 0U);
    // 61440 bytes in chunks of 128 make 480 reads: the flash is read once, and with no sector
    // written there is nothing to read back.
    EXPECT_EQ(bridge.Commands(0x20), 480U);
    ExpectMonotonicToHundred(run.progress, true);
}

TEST(FlashUpdater, WritesOnlyWhatDiffers) {
    struct Case {
        const char* what;
        // A function and not a byte vector, because the image is derived from the flash of the
        // bridge that each case creates for itself.
        std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> image;
        uint64_t erases;
        uint64_t writes;
        bool equalNeighbours; // chunks equal to the one before are checked once more
    };
    // Different everywhere means 15 erases and 15 * 32 = 480 writes. A change of one byte still
    // costs a whole sector, 1 erase and 32 writes, because the erase clears all 4096 bytes around
    // it.
    const std::vector<Case> cases{
        {"different everywhere", [](const auto&) { return RandomBytes(0xF000, 9); }, 15, 480,
         false},
        {"second half changed, padded with erased bytes",
         [](const std::vector<uint8_t>& flash) {
             std::vector<uint8_t> image(flash.begin(), flash.begin() + 0xF000);
             for (size_t a = 0x8000; a < 0xF000; ++a) {
                 // The first 1024 bytes of each sector, 8 chunks, hold data and the other 24
                 // chunks are 0xFF. An erased sector already reads as 0xFF, so those 24 are not
                 // written: 7 sectors from 0x8000 to 0xEFFF cost 7 * 8 writes. They are also the
                 // equal neighbours that the read-back checks again.
                 image[a] = (a % 4096) < 1024 ? static_cast<uint8_t>(a) : 0xFF;
             }
             return image;
         },
         7, 7 * 8, true},
        {"one byte in sector 3",
         [](const std::vector<uint8_t>& flash) {
             std::vector<uint8_t> image(flash.begin(), flash.begin() + 0xF000);
             image[0x3123] ^= 0x01;
             return image;
         },
         1, 32, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        BridgeFixture bridge;
        const auto image = c.image(bridge.InitialFlash());
        const auto run = Update(bridge, image);
        EXPECT_EQ(run.result.outcome, Outcome::Success) << run.result.message;
        EXPECT_TRUE(FlashHolds(bridge, Expected(bridge, image)));
        EXPECT_EQ(bridge.Commands(0x23), c.erases);
        EXPECT_EQ(bridge.Commands(0x25), c.writes);
        // Each flash sector's reads (15 before, one read-back per changed sector) begin with an
        // Identify; a chunk equal to the one before costs one more Identify and one more read.
        const uint64_t holds = 15U + c.erases;
        // The counts are unsigned, so the subtraction below would wrap to a huge number if there
        // were fewer Identifies than holds.
        ASSERT_GE(bridge.Commands(0x10), holds);
        // With one changed sector and no equal neighbours, holds is 16 and the reads come to 480 +
        // 32 = 512. Each Identify beyond holds must be matched by exactly one more read.
        EXPECT_EQ(bridge.Commands(0x20), 480U + 32U * c.erases + (bridge.Commands(0x10) - holds))
            << "one read-back per changed sector";
        EXPECT_EQ(bridge.Commands(0x10) > holds, c.equalNeighbours);
        EXPECT_TRUE(bridge.Model().Stats().violations.empty()) << "no bit raised without an erase";
        ExpectMonotonicToHundred(run.progress, true);
    }
}

TEST(FlashUpdater, VerifyMismatchIsRepairedOrReported) {
    struct Case {
        const char* what;
        uint32_t lostWrites; // writes the bridge acknowledges without doing them
        Outcome outcome;
    };
    for (const auto& c : {Case{"one lost write, repaired", 1, Outcome::Success},
                          Case{"lost on every attempt", 3, Outcome::FailedChanged}}) {
        SCOPED_TRACE(c.what);
        // For a write, status 0x20 passes as an accepted answer, so the loss shows only when the
        // sector is read back. 0x5080 is the second chunk of the sector at 0x5000.
        BridgeFixture bridge("status opcode=0x25 status=0x20 address=0x5080 count=" +
                             std::to_string(c.lostWrites));
        const auto image = RandomBytes(0xF000, 10);
        ConsoleCapture console;
        const auto run = Update(bridge, image);
        EXPECT_EQ(run.result.outcome, c.outcome) << run.result.message;
        if (c.outcome == Outcome::Success) {
            EXPECT_TRUE(FlashHolds(bridge, Expected(bridge, image)));
            // 15 sectors and one repeat: a mismatch is repaired by erasing and writing the whole
            // sector again, not just the lost chunk.
            EXPECT_EQ(bridge.Commands(0x23), 16U);
        } else {
            // Sectors 0 to 4 were finished, sector 5 is broken and the 9 after it were never
            // begun. The erases are one for each finished sector and three for the broken one.
            EXPECT_EQ(run.result.brokenSector, 0x5000U);
            EXPECT_NE(run.result.message.find("did not read back"), std::string::npos);
            EXPECT_EQ(run.result.completed.size(), 5U);
            EXPECT_EQ(run.result.untouched.size(), 9U);
            EXPECT_EQ(bridge.Commands(0x23), 5U + 3U);
            ExpectMonotonicToHundred(run.progress, false);
        }
    }
}

TEST(FlashUpdater, PowerCutInTheMiddleIsRepairedByASecondRun) {
    // 480 reads and an Identify per sector of them, then sectors of 1 erase + 32 writes + an
    // Identify + 32 verify reads: cut inside sector 4. Without power the bridge never answers:
    // a wait of 250 ms ends each lost answer soon.
    BridgeFixture bridge("powercut after=" + std::to_string(480 + 15 + 4 * 66 + 10), 128 * 1024,
                         250);
    const auto image = RandomBytes(0xF000, 11);
    ConsoleCapture console;
    const auto first = Update(bridge, image);
    // The cut falls 10 commands into sector 4. Its erase is the first of these, so the old bytes
    // are gone and the new ones incomplete, while sectors 0 to 3 were already verified.
    EXPECT_EQ(first.result.outcome, Outcome::FailedChanged);
    EXPECT_EQ(first.result.brokenSector, 0x4000U);
    EXPECT_EQ(first.result.completed.size(), 4U);
    // Power returns to the same flash with what the cut left in it. The second run reads that
    // afresh and works out for itself where to continue, with nothing carried over from the first.
    bridge.Model().PowerOn();
    const auto second = Update(bridge, image);
    EXPECT_EQ(second.result.outcome, Outcome::Success) << second.result.message;
    EXPECT_TRUE(FlashHolds(bridge, Expected(bridge, image)));
    EXPECT_EQ(second.result.completed.front(), 0x4000U) << "the finished sectors are skipped";
    // 15 sectors less the 4 that already match the image.
    EXPECT_EQ(second.result.completed.size(), 11U);
}

TEST(FlashUpdater, StopRequestEndsAfterAWholeVerifiedSector) {
    BridgeFixture bridge;
    const auto image = RandomBytes(0xF000, 12);
    std::stop_source stop;
    int writesSeen = 0;
    const auto run = Update(bridge, image, {}, stop.get_token(), [&](const FlashProgress& p) {
        // The request arrives in the middle of the third sector's writes.
        if (p.phase == UpdatePhase::Writing && ++writesSeen == 2 * 32 + 10) {
            stop.request_stop();
        }
    });
    EXPECT_EQ(run.result.outcome, Outcome::Interrupted);
    // The sector being written when the request came is finished and verified before the update
    // ends, so it counts as completed, none is broken and 15 - 3 = 12 are untouched.
    ASSERT_EQ(run.result.completed.size(), 3U);
    EXPECT_FALSE(run.result.brokenSector.has_value());
    EXPECT_EQ(run.result.untouched.size(), 12U);
    const auto flash = bridge.Model().Flash();
    const auto target = Expected(bridge, image);
    EXPECT_TRUE(std::equal(target.begin(), target.begin() + 0x3000, flash.begin()));
    // From the fourth sector on, the old contents must still be there byte for byte.
    EXPECT_TRUE(std::equal(flash.begin() + 0x3000, flash.begin() + 0xF000,
                           bridge.InitialFlash().begin() + 0x3000));
    EXPECT_EQ(bridge.Commands(0x20), 480U + 3U * 32U) << "the third sector was verified";
}

// An erase the bridge refuses on every try changed nothing on the chip: the sector read back
// says so, and it is reported untouched, not "erased or partly written". Refused at the first
// sector, the whole update changed nothing.
TEST(FlashUpdater, ARefusedEraseLeavesItsSectorUntouched) {
    struct Case {
        // Start of the sector whose erase is refused; also the first address expected to be
        // untouched.
        uint32_t refused;
        Outcome outcome;
        size_t completed;
    };
    for (const Case c :
         {Case{0x0, Outcome::FailedUnchanged, 0}, Case{0x5000, Outcome::FailedChanged, 5}}) {
        SCOPED_TRACE(c.refused);
        // A count of 99 outlasts every retry. The address goes into the text in decimal, 20480 for
        // 0x5000, which the fault parser reads as well as hex.
        BridgeFixture bridge("status opcode=0x23 status=0xE0 count=99 address=" +
                             std::to_string(c.refused));
        const auto image = RandomBytes(0xF000, 13);
        ConsoleCapture console;
        const auto run = Update(bridge, image);
        EXPECT_EQ(run.result.outcome, c.outcome) << run.result.message;
        EXPECT_FALSE(run.result.brokenSector.has_value());
        EXPECT_EQ(run.result.completed.size(), c.completed);
        ASSERT_FALSE(run.result.untouched.empty());
        EXPECT_EQ(run.result.untouched.front(), c.refused) << "the refused sector holds the old";
        // The refused sector is itself among the untouched: for 0x5000 that is 15 - 5 = 10, where
        // a sector spoiled by lost writes would leave 9.
        EXPECT_EQ(run.result.untouched.size(), 15U - c.completed);
        const auto flash = bridge.Model().Flash();
        EXPECT_TRUE(std::equal(flash.begin() + c.refused, flash.begin() + 0xF000,
                               bridge.InitialFlash().begin() + c.refused));
    }
}

// The sector routine's failure says which step stopped it, where, with what status, and whether
// the flash had changed: the engine tells completed, broken and untouched sectors from it.
TEST(WriteFlashSector, AFailureNamesItsStepAddressAndStatus) {
    // The address is the chunk's for a failed write or read-back and the sector's for a failed
    // erase or compare.
    struct Case {
        const char* faults;
        FlashStep step;
        uint32_t address;
        uint32_t status;
        const char* words;
    };
    // The cases follow the routine's steps in order, and a count of 3 uses up the three tries of
    // each. 0x3180 is the fourth chunk of the sector and 0x3F80 its last. In the compare case no
    // command failed, since status 0x20 passes for a write, so the error's status is 0.
    for (const auto& c : {
             Case{"status opcode=0x23 status=0xE0 count=3 address=0x3000", FlashStep::Erase, 0x3000,
                  0xE0, "erasing the sector at 0x3000 failed three times (status 0xE0"},
             Case{"status opcode=0x25 status=0xD0 count=3 address=0x3180", FlashStep::Write, 0x3180,
                  0xD0, "writing flash at 0x3180 failed three times (status 0xD0"},
             Case{"status opcode=0x20 status=0xC0 count=3 address=0x3F80", FlashStep::ReadBack,
                  0x3F80, 0xC0,
                  "reading flash at 0x3F80 failed three times (status 0xC0, STATUS_BRIDGE_C0) "
                  "while verifying the sector at 0x3000"},
             Case{"status opcode=0x25 status=0x20 count=3 address=0x3000", FlashStep::Compare,
                  0x3000, 0, "the sector at 0x3000 did not read back as written after 3 writes"},
         }) {
        SCOPED_TRACE(c.faults);
        BridgeFixture bridge(c.faults);
        ConsoleCapture console;
        FlashChannel flash(bridge.Context());
        const auto bytes = RandomBytes(kFlashSectorSize, 14);
        // The span has a fixed size, so the vector must hold exactly kFlashSectorSize bytes.
        const auto written = WriteFlashSector(
            flash, 0x3000, std::span<const uint8_t, kFlashSectorSize>(bytes.data(), bytes.size()),
            SectorWriteOptions{});
        ASSERT_FALSE(written.has_value());
        const Error& error = written.error();
        EXPECT_NE(error.message.find(c.words), std::string::npos) << error.message;
        EXPECT_EQ(error.status, c.status);
        ASSERT_TRUE(error.flash.has_value());
        EXPECT_EQ(error.flash->step, c.step);
        EXPECT_EQ(error.flash->address, c.address);
        // This holds even for the refused erase: the routine does not look at whether the chip
        // really changed. FlashUpdater settles that by reading the sector back.
        EXPECT_TRUE(error.flash->changed) << "from the erase on, the flash counts as changed";
    }
}

TEST(FlashUpdater, ReadFailureChangesNothing) {
    // Three failures use up all three tries of the chunk at 0x7000, so the read of the whole flash
    // fails and there is nothing to plan from.
    BridgeFixture bridge("status opcode=0x20 status=0xE0 count=3 address=0x7000");
    FlashUpdater updater(bridge.Context(), {});
    const auto current = updater.ReadCurrent();
    ASSERT_FALSE(current.has_value());
    const Error& error = current.error();
    EXPECT_NE(error.message.find("reading flash at 0x7000 failed three times (status 0xE0"),
              std::string::npos)
        << error.message;
    EXPECT_EQ(error.kind, ErrorKind::Bridge);
    EXPECT_EQ(error.status, 0xE0U);
    ASSERT_TRUE(error.flash.has_value());
    // Read, not ReadBack: the same command fails here before any sector has been written.
    EXPECT_EQ(error.flash->step, FlashStep::Read);
    EXPECT_EQ(error.flash->address, 0x7000U);
    EXPECT_FALSE(error.flash->changed);
    EXPECT_EQ(bridge.Commands(0x23), 0U);
}

} // namespace
} // namespace vtx
