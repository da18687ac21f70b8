// In-process with emulated bridges whose configuration tables differ: identical bridges of a
// batch, the next bridge at a port, swapped ports, the same bridge at a new port, restore's checks,
// records written before fingerprints were kept, and the notices of many records.
#include "base/hex.hpp"
#include "bridge_bench.hpp"
#include "cli/words.hpp"
#include "emulator/emulated_devices.hpp"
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

// Every bridge of a batch leaves the factory with the same firmware and table. X's update is cut,
// mid-write and then in sector 0; Y of the same batch comes next to the same port. Y is updated as
// itself: nothing of X's record is taken or closed. A restore without a backup never writes a
// backup that is not the bridge's beyond doubt, and X back at the port is warned about, restored
// or finished with its own table.
TEST(Station, IdenticalBridgesOfABatchAreKeptApart) {
    struct Cut {
        const char* what;
        std::string faults;
        bool ambiguous; // Y's flash is also what X's update could have left
    };
    for (const auto& cut :
         {Cut{"cut mid-write", kCutAtSector5, false}, Cut{"cut in sector 0", kLoseTable, true}}) {
        SCOPED_TRACE(cut.what);
        Station station;
        Bridge x(7);
        Bridge y(7);
        ASSERT_EQ(x.original, y.original) << "a batch: the same flash";
        const auto image = station.Image(kNew);
        const auto xCut = station.Update(x, "port0", image, cut.faults);
        ASSERT_EQ(xCut.outcome, Outcome::FailedChanged) << xCut.message;
        const std::string xRestore = xCut.restoreBackup;
        ASSERT_FALSE(xRestore.empty());

        // Y attached: a restore without a backup finds none that is Y's beyond doubt.
        station.devices.Attach("port0", y.model);
        const BridgeQuery query{
            .device = "port0", .identity = *station.devices.Identity("port0"), .tags = {}};
        {
            FlashView flash = DeviceFlash(station.devices, "port0");
            std::vector<UpdateNotice> notices;
            const RestorePoint point =
                RestorePointOn(station.home.Locations(), query, flash, notices);
            EXPECT_TRUE(point.backup.empty()) << point.backup;
            EXPECT_EQ(point.candidates.size(), cut.ambiguous ? 1U : 0U);
        }
        station.notices.clear();
        const auto yRun = station.Update(y, "port0", image);
        ASSERT_EQ(yRun.outcome, Outcome::Success) << yRun.message;
        EXPECT_EQ(y.Region(), y.Target(kNew)) << "Y's own table";
        EXPECT_FALSE(yRun.backup.ends_with("-mixed.bin")) << yRun.backup;
        EXPECT_EQ(yRun.restoreBackup, yRun.backup);
        EXPECT_EQ(FileBytes(yRun.backup), y.OriginalRegion());
        EXPECT_EQ(station.notices.find("is written back"), std::string::npos) << station.notices;
        EXPECT_EQ(station.notices.find("identical bridge") != std::string::npos, cut.ambiguous)
            << station.notices;
        const auto yRecord = History::Open(station.home.Locations())->Records().value().back();
        EXPECT_TRUE(yRecord.follows.empty()) << "Y's update continues no chain";

        // X back: still warned about, with its own restore point.
        station.devices.Attach("port0", x.model);
        const auto atX = UnfinishedOn(station.devices, station.home.Locations(), "port0");
        ASSERT_TRUE(atX.unfinished.has_value()) << "X's record was not closed by Y's update";
        EXPECT_TRUE(atX.unchecked.empty()) << atX.unchecked;
        EXPECT_EQ(atX.unfinished->restoreBackup, xRestore);
        {
            FlashView flash = DeviceFlash(station.devices, "port0");
            std::vector<UpdateNotice> notices;
            EXPECT_EQ(RestorePointOn(station.home.Locations(), query, flash, notices).backup,
                      xRestore);
        }
        const auto finished = station.Update(x, "port0", image);
        ASSERT_EQ(finished.outcome, Outcome::Success) << finished.message;
        EXPECT_EQ(x.Region(), x.Target(kNew)) << "X finished with its own table";
        EXPECT_FALSE(UnfinishedOn(station.devices, station.home.Locations(), "port0")
                         .unfinished.has_value());
    }
}

// The next bridge at a station's port after one whose update was cut: it is updated as a new
// bridge (its own table kept, no backup called mixed, one notice about the other record); the
// first bridge, back at the port, is warned about and finished with its own table.
TEST(Station, TheNextBridgeAtAPortIsNewAndTheFirstIsFinishedWhenItComesBack) {
    Station station;
    Bridge x(1);
    Bridge y(2);
    const auto image = station.Image(kNew);
    const auto cut = station.Update(x, "port0", image, kLoseTable);
    ASSERT_EQ(cut.outcome, Outcome::FailedChanged) << cut.message;
    const std::string xBackup = cut.restoreBackup;
    ASSERT_FALSE(xBackup.empty());

    const auto yReport = station.Update(y, "port0", image);
    ASSERT_EQ(yReport.outcome, Outcome::Success) << yReport.message;
    EXPECT_EQ(y.Region(), y.Target(kNew)) << "the bridge's own table, kept byte for byte";
    EXPECT_FALSE(yReport.backup.ends_with("-mixed.bin")) << yReport.backup;
    EXPECT_EQ(yReport.restoreBackup, yReport.backup) << "its own backup is its restore point";
    EXPECT_EQ(FileBytes(yReport.backup), y.OriginalRegion());
    ASSERT_EQ(station.otherBridges.size(), 1U) << "one notice about the other bridge's record";
    const std::string notice = cli::Words(OtherBridgeNotice("port0", station.otherBridges[0]));
    EXPECT_NE(notice.find("belongs to another bridge"), std::string::npos) << notice;
    EXPECT_NE(notice.find(xBackup), std::string::npos) << notice;
    const std::string warnings = station.notices;
    EXPECT_EQ(warnings.find("is written back"), std::string::npos)
        << "no other bridge's table: " << warnings;
    const auto atY = UnfinishedOn(station.devices, station.home.Locations(), "port0");
    EXPECT_FALSE(atY.unfinished.has_value());
    ASSERT_EQ(atY.otherBridges.size(), 1U) << "the first bridge's record stays";
    EXPECT_EQ(atY.otherBridges[0].backup, xBackup);

    station.devices.Attach("port0", x.model);
    const auto atX = UnfinishedOn(station.devices, station.home.Locations(), "port0");
    ASSERT_TRUE(atX.unfinished.has_value()) << "the first bridge is warned about again";
    EXPECT_TRUE(atX.unchecked.empty()) << atX.unchecked;
    EXPECT_EQ(atX.unfinished->restoreBackup, xBackup);
    const auto finished = station.Update(x, "port0", image);
    ASSERT_EQ(finished.outcome, Outcome::Success) << finished.message;
    EXPECT_EQ(x.Region(), x.Target(kNew)) << "finished with its own table";
    EXPECT_FALSE(
        UnfinishedOn(station.devices, station.home.Locations(), "port0").unfinished.has_value());
    station.devices.Attach("port0", y.model);
    EXPECT_TRUE(
        UnfinishedOn(station.devices, station.home.Locations(), "port0").otherBridges.empty())
        << "nothing is left to note";
}

// Two bridges cut at two ports come back at each other's port: each is warned about with its own
// backup, and each restore point is its own. Two bridges of the same firmware whose tables were
// both lost cannot be told apart: neither record's table or backup is used then.
TEST(Station, SwappedPortsEachGetTheirOwnRecord) {
    Station station;
    Bridge x(1);
    Bridge y(2);
    const auto image = station.Image(kNew);
    const auto xCut = station.Update(x, "port0", image, kCutAtSector5);
    const auto yCut = station.Update(y, "port1", image, kCutAtSector5);
    ASSERT_EQ(xCut.outcome, Outcome::FailedChanged) << xCut.message;
    ASSERT_EQ(yCut.outcome, Outcome::FailedChanged) << yCut.message;

    station.devices.Attach("port0", y.model);
    station.devices.Attach("port1", x.model);
    const auto at0 = UnfinishedOn(station.devices, station.home.Locations(), "port0");
    const auto at1 = UnfinishedOn(station.devices, station.home.Locations(), "port1");
    ASSERT_TRUE(at0.unfinished.has_value());
    ASSERT_TRUE(at1.unfinished.has_value());
    EXPECT_TRUE(at0.unchecked.empty()) << at0.unchecked;
    EXPECT_EQ(at0.unfinished->restoreBackup, yCut.backup);
    EXPECT_EQ(at1.unfinished->restoreBackup, xCut.backup);
    const std::string warning = cli::Words(EarlierUpdateOf("port0", *at0.unfinished));
    EXPECT_NE(warning.find("vtxflash restore port0 " + yCut.backup), std::string::npos) << warning;
    EXPECT_NE(warning.find("recorded at port1"), std::string::npos) << warning;

    const KnownHistory known = KnownHeads(station.home.Locations());
    for (const auto& [port, own] : {std::pair{"port0", yCut.backup}, {"port1", xCut.backup}}) {
        BridgeQuery query{.device = port, .identity = *station.devices.Identity(port), .tags = {}};
        FlashView flash = DeviceFlash(station.devices, port);
        EXPECT_EQ(RestorePointFor(known.heads, {}, query, flash, known.load).backup, own) << port;
    }

    // Both tables lost: the flashes are alike.
    Bridge u(3);
    Bridge v(4);
    ASSERT_EQ(station.Update(u, "port2", image, kLoseTable).outcome, Outcome::FailedChanged);
    ASSERT_EQ(station.Update(v, "port3", image, kLoseTable).outcome, Outcome::FailedChanged);
    const auto alike = UnfinishedOn(station.devices, station.home.Locations(), "port2");
    ASSERT_TRUE(alike.unfinished.has_value());
    EXPECT_NE(alike.unchecked.find("cannot be told"), std::string::npos) << alike.unchecked;
    // No table is guessed, and a bridge left without one is no success.
    const auto report = station.Update(u, "port2", image);
    ASSERT_EQ(report.outcome, Outcome::TableLost) << report.message;
    EXPECT_EQ(station.notices.find("is written back"), std::string::npos)
        << "no table is guessed: " << station.notices;
}

// The same bridge cut again at a new port: it is warned about there, the chain goes on (the new
// backup is of the mixed flash and never a restore point), and restoring the restore point puts
// back the flash from before the first update, byte for byte.
TEST(Station, TheSameBridgeAtANewPortIsFoundAndRestoredByteForByte) {
    Station station;
    Bridge x(1);
    const auto image = station.Image(kNew);
    const auto first = station.Update(x, "port0", image, kLoseTable);
    ASSERT_EQ(first.outcome, Outcome::FailedChanged) << first.message;
    station.devices.Detach("port0");

    station.devices.Attach("port3", x.model);
    const auto known = UnfinishedOn(station.devices, station.home.Locations(), "port3");
    ASSERT_TRUE(known.unfinished.has_value()) << "found at the new port by its flash";
    EXPECT_EQ(known.unfinished->restoreBackup, first.backup);
    const auto second = station.Update(x, "port3", image, kCutAtSector5);
    ASSERT_EQ(second.outcome, Outcome::FailedChanged) << second.message;
    EXPECT_TRUE(second.backup.ends_with("-mixed.bin")) << second.backup;
    EXPECT_EQ(second.restoreBackup, first.backup);

    BridgeQuery query{
        .device = "port3", .identity = *station.devices.Identity("port3"), .tags = {}};
    FlashView flash = DeviceFlash(station.devices, "port3");
    const KnownHistory heads = KnownHeads(station.home.Locations());
    EXPECT_EQ(RestorePointFor(heads.heads, {}, query, flash, heads.load).backup, first.backup);
    const auto restored = station.Restore("port3", first.backup);
    ASSERT_EQ(restored.outcome, Outcome::Success) << restored.message;
    EXPECT_EQ(x.model.Flash(), x.original) << "the flash from before the first update";
    EXPECT_FALSE(
        UnfinishedOn(station.devices, station.home.Locations(), "port3").unfinished.has_value());
    station.devices.Attach("port0", x.model);
    EXPECT_FALSE(
        UnfinishedOn(station.devices, station.home.Locations(), "port0").unfinished.has_value())
        << "the record at the old port was ended by the restore";
}

// An update cut and then finished: its chain is closed, and a restore without a backup named
// still puts back the flash from before the first of the two updates (the finishing update's own
// backup is of the mixed flash, and never a restore point).
TEST(Station, AFinishedChainIsRestoredToTheFlashFromBeforeItsFirstUpdate) {
    Station station;
    Bridge x(1);
    const auto image = station.Image(kNew);
    const auto cut = station.Update(x, "port0", image, kCutAtSector5);
    ASSERT_EQ(cut.outcome, Outcome::FailedChanged) << cut.message;
    const auto finished = station.Update(x, "port0", image);
    ASSERT_EQ(finished.outcome, Outcome::Success) << finished.message;
    EXPECT_TRUE(finished.backup.ends_with("-mixed.bin")) << finished.backup;
    EXPECT_FALSE(
        UnfinishedOn(station.devices, station.home.Locations(), "port0").unfinished.has_value());

    const BridgeQuery query{
        .device = "port0", .identity = *station.devices.Identity("port0"), .tags = {}};
    FlashView flash = DeviceFlash(station.devices, "port0");
    std::vector<UpdateNotice> notices;
    const RestorePoint point = RestorePointOn(station.home.Locations(), query, flash, notices);
    EXPECT_EQ(point.backup, cut.backup) << "the backup from before the first update";
    EXPECT_TRUE(point.candidates.empty());
    const auto restored = station.Restore("port0", point.backup);
    ASSERT_EQ(restored.outcome, Outcome::Success) << restored.message;
    EXPECT_EQ(x.model.Flash(), x.original);
}

// Restore writes only a whole, unchanged backup of this bridge; another bridge's table only when
// asked for on purpose. A refusal leaves the flash untouched.
TEST(Restore, OnlyAWholeUnchangedBackupOfThisBridgeUnlessAskedOnPurpose) {
    Station station;
    Bridge x(1);
    Bridge y(2);
    const auto image = station.Image(kNew);
    const auto xRun = station.Update(x, "port0", image);
    const auto yRun = station.Update(y, "port1", image);
    ASSERT_EQ(xRun.outcome, Outcome::Success) << xRun.message;
    ASSERT_EQ(yRun.outcome, Outcome::Success) << yRun.message;
    const auto backup = FileBytes(xRun.backup);

    const auto truncated = station.home.Path("truncated.bin").string();
    WriteBytes(truncated, std::span(backup).first(kRegion - 1));
    const auto small = station.home.Path("small.bin").string();
    WriteBytes(small, std::span(backup).first(1000));
    auto changedBytes = backup;
    changedBytes[0x4000] ^= 0xFFU;
    const auto changed = station.home.Path("changed.bin").string();
    WriteBytes(changed, backup);
    auto records = History::Open(station.home.Locations())->Records().value();
    // A record that says it took this file, whose bytes then changed.
    {
        auto history = History::Open(station.home.Locations());
        ASSERT_TRUE(history.has_value());
        UpdateRecord record = LastRecord(records);
        record.id.clear();
        record.backup = changed;
        const auto id = history->Begin(record);
        ASSERT_TRUE(id.has_value());
        ASSERT_TRUE(history->Finish(*id, Outcome::Success, "").has_value());
        WriteBytes(changed, changedBytes);
    }

    struct Case {
        const char* what;
        std::string port;
        std::string backup;
        ForeignTable foreign;
        const char* says; // nullptr: written
    };
    const Case cases[] = {
        {"cut one byte short", "port0", truncated, ForeignTable::Refuse, "61439 bytes"},
        {"a file of 1000 bytes", "port0", small, ForeignTable::Refuse, "exactly 61440 or 126976"},
        {"changed since it was recorded", "port0", changed, ForeignTable::Refuse,
         "has changed since it was taken"},
        {"another bridge's backup", "port1", xRun.backup, ForeignTable::Refuse,
         "--from-another-bridge"},
        {"another bridge's backup, on purpose", "port1", xRun.backup, ForeignTable::Allow, nullptr},
        {"its own backup", "port0", xRun.backup, ForeignTable::Refuse, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Bridge& bridge = c.port == "port0" ? x : y;
        const auto before = bridge.model.Flash();
        const auto erasesBefore = bridge.model.Stats().flashErases;
        const auto report = station.Restore(c.port, c.backup, c.foreign);
        if (c.says != nullptr) {
            EXPECT_EQ(report.outcome, Outcome::FailedUnchanged);
            EXPECT_NE(report.message.find(c.says), std::string::npos) << report.message;
            EXPECT_EQ(bridge.model.Flash(), before);
            EXPECT_EQ(bridge.model.Stats().flashErases, erasesBefore);
        } else {
            EXPECT_EQ(report.outcome, Outcome::Success) << report.message;
            EXPECT_EQ(bridge.Region(), backup);
        }
    }
    // The refusal of another bridge's backup names both tables.
    y.model.LoadFlash(y.original);
    const auto named = station.Restore("port1", xRun.backup);
    EXPECT_NE(named.message.find(Crc32Text(std::span(x.original).first(128))), std::string::npos)
        << named.message;
    EXPECT_NE(named.message.find(Crc32Text(std::span(y.original).first(128))), std::string::npos)
        << named.message;
}

// A history written before records carried fingerprints still warns about its own bridge, and
// not about another bridge at the same port.
TEST(Station, ARecordWrittenBeforeFingerprintsStillAppliesToItsOwnBridge) {
    Station station;
    Bridge x(1);
    Bridge y(2);
    const auto cut = station.Update(x, "port0", station.Image(kNew), kCutAtSector5);
    ASSERT_EQ(cut.outcome, Outcome::FailedChanged) << cut.message;
    // The record as an older version wrote it, in the JSON file the first use imports.
    auto records = History::Open(station.home.Locations())->Records().value();
    ASSERT_EQ(records.size(), 1U);
    const UpdateRecord& r = records[0];
    const nlohmann::json json = nlohmann::json::array({{{"id", r.id},
                                                        {"device", r.device},
                                                        {"device_key", r.deviceKey},
                                                        {"image", r.image},
                                                        {"image_crc32", Crc32Hex(r.imageCrc32)},
                                                        {"backup", r.backup},
                                                        {"large", r.large},
                                                        {"started", r.started},
                                                        {"ended", r.ended},
                                                        {"result", r.result},
                                                        {"version_before", r.versionBefore},
                                                        {"version_after", r.versionAfter}}});
    for (const char* file : {"history.db", "history.db-wal", "history.db-shm"}) {
        std::filesystem::remove(station.home.Database().parent_path() / file);
    }
    std::filesystem::remove_all(station.home.Path("system"));
    station.home.WriteJsonHistory(json.dump(2));

    const auto own = UnfinishedOn(station.devices, station.home.Locations(), "port0");
    ASSERT_TRUE(own.unfinished.has_value());
    EXPECT_TRUE(own.unfinished->Legacy());
    EXPECT_TRUE(own.unchecked.empty()) << own.unchecked;
    EXPECT_EQ(own.unfinished->restoreBackup, cut.backup);

    station.devices.Attach("port0", y.model);
    const auto other = UnfinishedOn(station.devices, station.home.Locations(), "port0");
    EXPECT_FALSE(other.unfinished.has_value());
    EXPECT_EQ(other.otherBridges.size(), 1U);

    station.devices.Attach("port0", x.model);
    const auto finished = station.Update(x, "port0", station.Image(kNew));
    ASSERT_EQ(finished.outcome, Outcome::Success) << finished.message;
    EXPECT_EQ(x.Region(), x.Target(kNew));
    EXPECT_FALSE(
        UnfinishedOn(station.devices, station.home.Locations(), "port0").unfinished.has_value());
}

// A year of scrapped bridges of one batch leaves many open records at a node: a few are said one
// by one, more are said once, with their count and how to list them.
TEST(Notices, ManyRecordsOfOtherOrIdenticalBridgesAreSaidOnce) {
    const auto records = [](size_t count) {
        std::vector<UpdateRecord> made(count);
        for (size_t i = 0; i < count; ++i) {
            made[i].id = "r" + std::to_string(i);
            made[i].device = "/dev/sdx";
            made[i].started = "2026-12-" + std::to_string(10 + i % 20) + "T08:00:00Z";
        }
        return made;
    };
    struct Case {
        size_t records;
        size_t notices;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{3, 3}, Case{4, 1}, Case{1000, 1}}) {
        SCOPED_TRACE(std::to_string(c.records) + " records");
        const auto made = records(c.records);
        for (const auto& notices :
             {OtherBridgeNotices("/dev/sdx", made), IdenticalBridgeNotices("/dev/sdx", made)}) {
            ASSERT_EQ(notices.size(), c.notices);
            if (c.records > kNoticesOneByOne) {
                const std::string words = cli::Words(notices.front());
                EXPECT_NE(words.find(std::to_string(c.records) + " unfinished updates"),
                          std::string::npos)
                    << words;
                EXPECT_NE(words.find("vtxflash history --node /dev/sdx --result open"),
                          std::string::npos)
                    << words;
                EXPECT_NE(words.find(made.front().started), std::string::npos) << words;
            }
        }
    }
}

} // namespace
} // namespace vtx
