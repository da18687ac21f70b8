// The update history: damaged files are set aside instead of blocking every later update, and the
// mixed-flash record is found by the device's identity.
#include "support/state_home.hpp"
#include "update/bridge_match.hpp"
#include "update/lease.hpp"
#include "update/notices.hpp"
#include "update/state.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace vtx {
namespace {

using test::StateHome;

TEST(History, ADamagedFileIsSetAsideAndANewOneStarted) {
    const std::vector<std::string> damaged{"[1,2,3]", "{\"id\":5}", "not json", "[[]]"};
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        StateHome home;
        auto history = History::Open();
        ASSERT_TRUE(history.has_value());
        std::ofstream(home.History()) << text;
        auto id = history->Begin(UpdateRecord{.device = "/dev/sdz"});
        ASSERT_TRUE(id.has_value()) << id.error().message;
        const auto records = history->Records();
        ASSERT_TRUE(records.has_value());
        EXPECT_EQ(records->size(), 1U);
        std::vector<std::filesystem::path> asides;
        for (const auto& entry :
             std::filesystem::directory_iterator(home.History().parent_path())) {
            if (entry.path().filename().string().starts_with("history.json.damaged-")) {
                asides.push_back(entry.path());
            }
        }
        ASSERT_EQ(asides.size(), 1U) << "the damaged file is kept for the user";
        // Told once, as a value naming both files, for the shell to put into words.
        ASSERT_EQ(history->Notices().size(), 1U);
        const UpdateNotice& notice = history->Notices().front();
        EXPECT_EQ(notice.kind, UpdateNotice::Kind::HistorySetAside);
        EXPECT_EQ(notice.detail, home.History().string());
        EXPECT_EQ(notice.path, asides.front().string());
        EXPECT_EQ(CommandLineWords(notice), "the history file " + home.History().string() +
                                                " was damaged; it was set aside as " +
                                                asides.front().string() + " and a new one started");
        // Known records carry it too, where the engine and the commands read them.
        std::ofstream(home.History()) << text;
        const KnownHistory known = KnownRecords();
        EXPECT_TRUE(known.records.empty());
        ASSERT_EQ(known.notices.size(), 1U);
        EXPECT_EQ(known.notices.front().kind, UpdateNotice::Kind::HistorySetAside);
    }
}

TEST(History, FieldsOfTheWrongTypeAreReadAsAbsent) {
    StateHome home;
    auto history = History::Open();
    ASSERT_TRUE(history.has_value());
    std::ofstream(home.History()) << R"([{"id":5}, {"ended":null, "device":7}])";
    const auto records = history->Records();
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 2U);
    EXPECT_EQ((*records)[0].id, "");
    EXPECT_TRUE(history->Notices().empty()) << "records of the wrong shape are no damage";
}

// A record is found at its node through any name of it; one whose backup is gone cannot be
// checked against the flash, and says why instead of being applied.
TEST(History, AnUnfinishedRecordIsFoundThroughAnyNameOfTheDevice) {
    StateHome home;
    const auto disk = home.Path("disk.img").string();
    std::ofstream(disk) << "disk";
    const auto alias = home.Path("alias.img").string();
    ASSERT_EQ(::link(disk.c_str(), alias.c_str()), 0);
    auto history = History::Open();
    ASSERT_TRUE(history.has_value());
    const auto identity = IdentifyDevice(disk);
    ASSERT_TRUE(identity.has_value());
    auto id = history->Begin(
        UpdateRecord{.device = disk, .deviceKey = identity->Text(), .backup = "/b.bin"});
    ASSERT_TRUE(id.has_value());
    const BridgeQuery query{.device = alias, .identity = *IdentifyDevice(alias), .tags = {}};
    FlashView unreadable([](uint32_t, std::span<uint8_t, kChunkSize>) { return false; });

    const auto known = FindBridgeRecords(KnownRecords().records, query, unreadable);
    ASSERT_TRUE(known.unfinished.has_value()) << "a killed update is found through the other name";
    EXPECT_NE(known.unchecked.find("/b.bin can no longer be read"), std::string::npos)
        << known.unchecked;
    const std::string warning = UnfinishedWarning(alias, *known.unfinished, known.unchecked);
    EXPECT_NE(warning.find("never finished"), std::string::npos) << warning;
    EXPECT_NE(warning.find("cannot be checked"), std::string::npos) << warning;
    EXPECT_EQ(warning.find("vtxflash restore"), std::string::npos)
        << "nothing unchecked is offered to restore: " << warning;

    struct Case {
        Outcome outcome;
        bool mixed;
    };
    for (const auto& c : {Case{Outcome::Interrupted, true}, Case{Outcome::FailedChanged, true},
                          Case{Outcome::FailedUnchanged, false}, Case{Outcome::Unchanged, false},
                          Case{Outcome::Success, false}}) {
        SCOPED_TRACE(std::string(OutcomeToken(c.outcome)));
        ASSERT_TRUE(history->Finish(*id, c.outcome, "0a0b0c0d0e0f").has_value());
        EXPECT_EQ(
            FindBridgeRecords(KnownRecords().records, query, unreadable).unfinished.has_value(),
            c.mixed);
        const auto records = history->Records();
        ASSERT_TRUE(records.has_value());
        EXPECT_EQ(records->back().outcome, c.outcome) << "the token reads back as the outcome";
        EXPECT_EQ(records->back().versionAfter, "0a0b0c0d0e0f");
    }
}

// Files written by every earlier version: the result strings they held, without versions.
TEST(History, EveryResultStringWrittenSoFarReadsAsItsOutcome) {
    StateHome home;
    auto history = History::Open();
    ASSERT_TRUE(history.has_value());
    std::ofstream(home.History()) << R"([
      {"id":"a","device":"/dev/sdb","result":"success","ended":"2026-01-01T00:00:00Z"},
      {"id":"b","device":"/dev/sdb","result":"unchanged","ended":"2026-01-01T00:00:00Z"},
      {"id":"c","device":"/dev/sdb","result":"failed-unchanged","ended":"2026-01-01T00:00:00Z"},
      {"id":"d","device":"/dev/sdb","result":"failed","ended":"2026-01-01T00:00:00Z"},
      {"id":"e","device":"/dev/sdb","result":"interrupted","ended":"2026-01-01T00:00:00Z"},
      {"id":"f","device":"/dev/sdb","result":"","ended":""},
      {"id":"g","device":"/dev/sdb","result":"exploded","ended":"2026-01-01T00:00:00Z"}
    ])";
    const auto records = history->Records();
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 7U);
    struct Expected {
        std::optional<Outcome> outcome;
        bool mixed;
    };
    const Expected expected[] = {
        {Outcome::Success, false},
        {Outcome::Unchanged, false},
        {Outcome::FailedUnchanged, false},
        {Outcome::FailedChanged, true},
        {Outcome::Interrupted, true},
        {std::nullopt, true}, // killed: never finished
        {std::nullopt, true}, // unknown: assume the worst
    };
    for (size_t i = 0; i < records->size(); ++i) {
        const auto& record = (*records)[i];
        SCOPED_TRACE(record.id + " " + record.result);
        EXPECT_EQ(record.outcome, expected[i].outcome);
        EXPECT_EQ(record.LeftFlashMixed(), expected[i].mixed);
        EXPECT_TRUE(record.versionBefore.empty());
    }
    EXPECT_NE(UnfinishedWarning("/dev/sdb", (*records)[6]).find("unknown result 'exploded'"),
              std::string::npos);
    EXPECT_NE(UnfinishedWarning("/dev/sdb", (*records)[3]).find(" failed;"), std::string::npos);
    EXPECT_NE(UnfinishedWarning("/dev/sdb", (*records)[4]).find("was interrupted"),
              std::string::npos);
}

} // namespace
} // namespace vtx
