// What the tools remember belongs to a bridge, not to the node it was reached through: the rule
// that ties a record to the flash its update could have left, as a table of sector states, and
// the marks of how far the update got against the flash.
#include "base/hex.hpp"
#include "bridge_bench.hpp"
#include "cli/words.hpp"
#include "emulator/emulated_devices.hpp"
#include "protocol/crc.hpp"
#include "support/state_home.hpp"
#include "support/update_fixture.hpp"
#include "update/bridge_match.hpp"
#include "update/engine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <tuple>

namespace vtx {
namespace {

using namespace bridge_test;

// Each sector of the region against a record of an update cut at sector 5: the flash it could
// have left (every sector old or new, one of them erased or partly written) applies, its target
// counts as finished, anything else is another bridge's. A serial that udev gives decides first.
TEST(BridgeRule, EachSectorOfTheFlashAgainstTheRecord) {
    Station station;
    Bridge x(1);
    Bridge y(2);
    const auto cut = station.Update(x, "port0", station.Image(kNew), kCutAtSector5);
    ASSERT_EQ(cut.outcome, Outcome::FailedChanged) << cut.message;
    auto records = History::Open(station.home.Locations())->Records().value();
    const UpdateRecord record = LastRecord(records);
    ASSERT_TRUE(record.tableCrc32.has_value());
    ASSERT_TRUE(record.marked);
    ASSERT_EQ(record.planned.at(static_cast<size_t>(record.reached)), 5 * kSector)
        << "the record knows the update started sector 5 and got no further";
    EXPECT_FALSE(record.reachedDone);
    ASSERT_EQ(record.targetTable.size(), 256U);

    const auto old = x.OriginalRegion();
    const auto target = x.Target(kNew);
    const auto mix = [&](std::initializer_list<uint32_t> newSectors) {
        auto flash = old;
        for (const uint32_t sector : newSectors) {
            std::copy_n(target.begin() + sector * kSector, kSector,
                        flash.begin() + sector * kSector);
        }
        return flash;
    };
    const auto erase = [](std::vector<uint8_t> flash, uint32_t sector, uint32_t fromChunk = 0) {
        std::fill(flash.begin() + sector * kSector + fromChunk * 128,
                  flash.begin() + (sector + 1) * kSector, 0xFF);
        return flash;
    };
    auto cutAt5 = mix({0, 1, 2, 3, 4});
    auto partly = erase(mix({0, 1, 2, 3, 4, 5}), 5, 10);
    auto partlyForeign = partly;
    partlyForeign[5 * kSector + 3 * 128] ^= 0x5AU;
    auto foreignByte = cutAt5;
    foreignByte[9 * kSector + 77] ^= 0x01U;
    auto otherTable = old;
    std::copy_n(y.original.begin(), 128, otherTable.begin());

    struct Case {
        const char* what;
        std::vector<uint8_t> flash;
        std::string recordSerial;
        std::string diskSerial;
        Fit fit;
        std::optional<size_t> chunksRead; // where the rule must stop early
    };
    const Case cases[] = {
        // The marks say sectors 0-4 were finished: this is a bridge of the batch, untouched.
        {"untouched: every sector old", old, "", "", Fit::OtherBridge, std::nullopt},
        {"finished: every sector new", target, "", "", Fit::Finished, std::nullopt},
        {"cut after sector 4", cutAt5, "", "", Fit::Applies, std::nullopt},
        {"sector 5 erased", erase(cutAt5, 5), "", "", Fit::Applies, std::nullopt},
        {"sector 5 partly written", partly, "", "", Fit::Applies, std::nullopt},
        {"sectors 5 and 6 erased", erase(erase(cutAt5, 5), 6), "", "", Fit::OtherBridge,
         std::nullopt},
        {"a partly written sector with a foreign chunk", partlyForeign, "", "", Fit::OtherBridge,
         std::nullopt},
        {"one foreign byte in sector 9", foreignByte, "", "", Fit::OtherBridge, std::nullopt},
        {"another bridge's table, same firmware", otherTable, "", "", Fit::OtherBridge, 1U},
        {"the same serial", cutAt5, "SER-A", "SER-A", Fit::Applies, std::nullopt},
        {"another serial, the same flash", cutAt5, "SER-A", "SER-B", Fit::OtherBridge, 0U},
        {"a serial the disk does not give", cutAt5, "SER-A", "", Fit::Applies, std::nullopt},
    };
    // The record's own digest of the flash decides; a record without one (or another user's
    // files) is checked against the backup and the image.
    ASSERT_FALSE(record.backupChunks.empty());
    UpdateRecord withoutDigest = record;
    withoutDigest.backupChunks.clear();
    withoutDigest.targetChunks.clear();
    for (const auto& [how, checked] :
         {std::pair{"from the digest", record}, {"from the files", withoutDigest}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(how) + ": " + c.what);
            UpdateRecord r = checked;
            r.tags.serial = c.recordSerial;
            FlashView flash = MemoryFlash(c.flash);
            const FitResult result = FitOf(r, DiskTags{.serial = c.diskSerial}, flash);
            EXPECT_EQ(result.fit, c.fit) << result.why;
            if (c.chunksRead) {
                EXPECT_EQ(flash.ChunksRead(), *c.chunksRead);
            }
            if (c.fit == Fit::OtherBridge) {
                EXPECT_FALSE(result.why.empty());
            }
        }
    }

    // The digest needs no file; without it, a removed backup or a changed image leave nothing to
    // tell.
    std::filesystem::remove(record.image);
    {
        FlashView flash = MemoryFlash(cutAt5);
        EXPECT_EQ(FitOf(record, {}, flash).fit, Fit::Applies);
    }
    const auto imageBytes = emu::MakeFirmwareImage(kNew, kRegion);
    WriteBytes(record.image, imageBytes);
    const UpdateRecord& record2 = withoutDigest;
    {
        SCOPED_TRACE("the image was changed");
        auto image = imageBytes;
        image[0x3000] ^= 0xFFU;
        WriteBytes(record2.image, image);
        FlashView flash = MemoryFlash(cutAt5);
        const auto result = FitOf(record2, {}, flash);
        EXPECT_EQ(result.fit, Fit::CannotCheck);
        EXPECT_NE(result.why.find("has changed since"), std::string::npos) << result.why;
    }
    {
        SCOPED_TRACE("the backup was removed");
        std::filesystem::remove(record2.backup);
        FlashView flash = MemoryFlash(cutAt5);
        const auto result = FitOf(record2, {}, flash);
        EXPECT_EQ(result.fit, Fit::CannotCheck);
        EXPECT_NE(result.why.find("can no longer be read"), std::string::npos) << result.why;
    }
}

// How far the record says its update got, against the flash read now. Marks: none yet, sector k
// of the plan started, sector k done, or a record that kept none. The flash: every sector old,
// every one new, new before k with k old, erased or partly written, new through k, and old with
// only k erased.
TEST(BridgeRule, MarksOfHowFarTheUpdateGotAgainstTheFlash) {
    Bridge x(1);
    const auto old = x.OriginalRegion();
    const auto target = x.Target(kNew);
    const auto plan = SectorsToChange(target, old);
    ASSERT_GE(plan.size(), 5U);
    constexpr int k = 3;
    const uint32_t at = plan[k];
    UpdateRecord base;
    base.id = "r";
    base.tableCrc32 = GetCrc32(old.data(), 128);
    base.backupChunks = ChunkDigest(old);
    base.targetChunks = ChunkDigest(target);
    base.planned = plan;

    const auto upTo = [&](int last, std::vector<uint8_t> flash) {
        for (int i = 0; i <= last; ++i) {
            std::copy_n(target.begin() + plan[i], kSector, flash.begin() + plan[i]);
        }
        return flash;
    };
    const auto erased = [&](std::vector<uint8_t> flash, uint32_t fromChunk) {
        std::fill(flash.begin() + at + fromChunk * 128, flash.begin() + at + kSector, 0xFF);
        return flash;
    };
    auto partly = erased(upTo(k, old), 9); // k's first chunks written, the rest erased
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> flashes{
        {"all old", old},
        {"all new", target},
        {"new before k", upTo(k - 1, old)},
        {"k erased", erased(upTo(k - 1, old), 0)},
        {"k partly written", partly},
        {"new through k", upTo(k, old)},
        {"old, only k erased", erased(old, 0)},
    };
    struct Marks {
        const char* what;
        bool marked;
        int reached;
        bool done;
        std::array<Fit, 7> expected; // by flash, in the order above
    };
    constexpr Fit A = Fit::Applies;
    constexpr Fit B = Fit::AsBefore;
    constexpr Fit F = Fit::Finished;
    constexpr Fit O = Fit::OtherBridge;
    const Marks marks[] = {
        {"nothing started", true, -1, false, {B, F, O, O, O, O, O}},
        {"the first sector started", true, 0, false, {B, F, O, O, O, O, O}},
        {"sector k started", true, k, false, {O, F, A, A, A, A, O}},
        {"sector k done", true, k, true, {O, F, O, O, O, A, O}},
        {"no marks kept", false, -1, false, {B, F, A, A, A, A, A}},
    };
    for (const auto& m : marks) {
        for (size_t f = 0; f < flashes.size(); ++f) {
            SCOPED_TRACE(std::string(m.what) + " / " + flashes[f].first);
            UpdateRecord record = base;
            record.marked = m.marked;
            record.reached = m.reached;
            record.reachedDone = m.done;
            for (const auto& [recordSerial, diskSerial, sameBridge] :
                 {std::tuple{"", "", true}, {"SER-A", "SER-A", true}, {"SER-A", "SER-B", false}}) {
                record.tags.serial = recordSerial;
                FlashView flash = MemoryFlash(flashes[f].second);
                const FitResult result = FitOf(record, DiskTags{.serial = diskSerial}, flash);
                EXPECT_EQ(result.fit, sameBridge ? m.expected[f] : Fit::OtherBridge)
                    << "serial " << recordSerial << "/" << diskSerial << ": " << result.why;
            }
        }
    }
}

} // namespace
} // namespace vtx
