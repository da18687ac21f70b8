// The update history: damaged files are set aside instead of blocking every later update, and the
// mixed-flash record is found by the device's identity.
#include "cli/words.hpp"
#include "store/history_store.hpp"
#include "support/environment_variable.hpp"
#include "support/state_home.hpp"
#include "update/bridge_match.hpp"
#include "update/lease.hpp"
#include "update/notices.hpp"
#include "update/state.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtx {
namespace {

using test::StateHome;

// An older JSON history is imported once; one that is damaged is set aside instead of blocking
// every later update, and told of as a value.
// The shells' places come from the environment once; only absolute paths are taken.
TEST(StateLocations, TheEnvironmentNamesThePlaces) {
    const test::EnvironmentVariable state("XDG_STATE_HOME");
    const test::EnvironmentVariable home("HOME");
    const test::EnvironmentVariable machine("VTXFLASH_SYSTEM_STATE_DIR");
    // The first three fields are the values given to the variables, null meaning not set; the last
    // two are the places expected from them.
    struct Case {
        const char* state;
        const char* home;
        const char* machine;
        const char* user;
        const char* machineDir;
    };
    // XDG_STATE_HOME wins over HOME and gets "/vtxflash" appended, while HOME gets
    // "/.local/state/vtxflash". A relative value is passed over as if it were not set, so the
    // third case falls back to HOME. The machine directory is taken as given, with nothing
    // appended, or else is /var/lib/vtxflash.
    const Case cases[] = {
        {"/s", "/h", nullptr, "/s/vtxflash", "/var/lib/vtxflash"},
        {nullptr, "/h", "/m", "/h/.local/state/vtxflash", "/m"},
        {"relative", "/h", "relative", "/h/.local/state/vtxflash", "/var/lib/vtxflash"},
        {nullptr, nullptr, nullptr, "", "/var/lib/vtxflash"},
        {"", "", "", "", "/var/lib/vtxflash"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " " + c.machineDir);
        // All three variables are set anew for each case, so neither the case before nor the
        // environment the tests were started in can decide a result.
        state.Set(c.state);
        home.Set(c.home);
        machine.Set(c.machine);
        const StateLocations places = StateLocations::FromEnvironment();
        EXPECT_EQ(places.user, std::filesystem::path(c.user));
        EXPECT_EQ(places.machine, std::filesystem::path(c.machineDir));
    }
    // No user directory: everything that needs one says what to set, and nothing is made.
    const StateLocations none{.user = "", .machine = ""};
    const auto opened = History::Open(none);
    ASSERT_FALSE(opened.has_value());
    EXPECT_NE(opened.error().message.find("set HOME"), std::string::npos);
    // Asking for a shared history if there is one succeeds with nothing, where opening the user's
    // own fails: value() would throw here on an error.
    EXPECT_FALSE(History::OpenSharedIfAny(none).value().has_value());
}

TEST(History, ADamagedOlderFileIsSetAsideAndTheDatabaseStartsEmpty) {
    // Three of the texts are valid JSON of the wrong shape: numbers instead of records, an object
    // instead of an array, and an array inside the array. Only the third is no JSON at all.
    // Records that are objects with odd fields are another matter, tested further down.
    const std::vector<std::string> damaged{"[1,2,3]", "{\"id\":5}", "not json", "[[]]"};
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        // A new home for each text keeps the count of files set aside at one per round.
        StateHome home;
        home.WriteJsonHistory(text);
        auto history = History::Open(home.Locations());
        ASSERT_TRUE(history.has_value()) << history.error().message;
        // Beginning a record shows that the new database can be written. It is never finished,
        // which makes it the one open head looked for at the end of the round.
        auto id = history->Begin(UpdateRecord{.device = "/dev/sdz"});
        ASSERT_TRUE(id.has_value()) << id.error().message;
        const auto records = history->Records();
        ASSERT_TRUE(records.has_value());
        EXPECT_EQ(records->size(), 1U);
        std::vector<std::filesystem::path> asides;
        for (const auto& entry :
             std::filesystem::directory_iterator(home.JsonHistory().parent_path())) {
            // The part of the name after "damaged-" is not fixed, so the directory is searched by
            // prefix and the notice is then held against the name found.
            if (entry.path().filename().string().starts_with("history.json.damaged-")) {
                asides.push_back(entry.path());
            }
        }
        ASSERT_EQ(asides.size(), 1U) << "the damaged file is kept for the user";
        ASSERT_EQ(history->Notices().size(), 1U);
        const UpdateNotice& notice = history->Notices().front();
        EXPECT_EQ(notice.kind, UpdateNotice::Kind::HistorySetAside);
        EXPECT_EQ(notice.detail, home.JsonHistory().string());
        EXPECT_EQ(notice.path, asides.front().string());
        EXPECT_EQ(cli::Words(notice), "the history file " + home.JsonHistory().string() +
                                          " was damaged; it was set aside as " +
                                          asides.front().string() + " and a new one started");
        // Once imported (or set aside), a JSON file that appears again is not read again.
        home.WriteJsonHistory(text);
        // KnownHeads reads the history from its place again. Had it taken up the JSON file that is
        // back, there would be a second notice.
        const KnownHistory known = KnownHeads(home.Locations());
        EXPECT_TRUE(known.notices.empty());
        EXPECT_EQ(known.heads.size(), 1U) << "the open record begun above";
    }
}

// The state directory must be this user's own: one that another user owns, can write into, or
// could swap (a link of theirs, an entry of a directory anyone may rename in) is refused with
// what to do, before anything is read from it or written into it. Another user is 65534.
TEST(History, AStateDirectoryThatIsNotTheUsersOwnIsRefused) {
    // Only root may give files to another user, so without root the cases could not be set up. The
    // test then fails instead of being skipped.
    ASSERT_EQ(::geteuid(), 0U) << "the cases make files of another user";
    // Each case arranges the directory under base, and said is a part of the expected refusal.
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& base)> make; // makes base/vtxflash
        const char* said;                                            // empty: accepted
    };
    // lchown changes the link itself, where chown would follow it. In the link case the target
    // stays the user's own, so the refusal can come only from the owner of the link.
    const auto other = [](const std::filesystem::path& path) {
        ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
    };
    // The first two cases must be accepted, so the check cannot pass by refusing everything. The
    // backups case has a sound outer directory and a foreign one inside it, so both levels must be
    // looked at. In the last case vtxflash does not exist yet: base has mode 0777 without the
    // sticky bit, which lets any user rename entries in it, and that alone is reason to refuse.
    const Case cases[] = {
        {"not made yet", [](const std::filesystem::path&) {}, ""},
        {"the user's own",
         [](const std::filesystem::path& base) {
             std::filesystem::create_directory(base / "vtxflash");
         },
         ""},
        {"a link of another user's",
         [&](const std::filesystem::path& base) {
             std::filesystem::create_directory(base / "theirs");
             std::filesystem::create_directory_symlink(base / "theirs", base / "vtxflash");
             other(base / "vtxflash");
         },
         "is a link of user 65534"},
        {"another user's directory",
         [&](const std::filesystem::path& base) {
             std::filesystem::create_directory(base / "vtxflash");
             other(base / "vtxflash");
         },
         "belongs to user 65534"},
        {"writable by others",
         [](const std::filesystem::path& base) {
             std::filesystem::create_directory(base / "vtxflash");
             std::filesystem::permissions(base / "vtxflash", std::filesystem::perms::all);
         },
         "is writable by others"},
        {"another user's backups inside",
         [&](const std::filesystem::path& base) {
             std::filesystem::create_directories(base / "vtxflash" / "backups");
             other(base / "vtxflash" / "backups");
         },
         "belongs to user 65534"},
        {"in a directory anyone may rename in",
         [](const std::filesystem::path& base) {
             std::filesystem::permissions(base, std::filesystem::perms::all);
         },
         "where others may replace it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a home of its own, so owners and modes changed by one case do not
        // reach the next.
        StateHome home;
        const std::filesystem::path& base = home.Root();
        c.make(base);
        const auto history = History::Open(home.Locations());
        // For an accepted case the rest of the loop is skipped, as there is no error to read.
        if (std::string(c.said).empty()) {
            EXPECT_TRUE(history.has_value()) << history.error().message;
            continue;
        }
        ASSERT_FALSE(history.has_value());
        EXPECT_NE(history.error().message.find(c.said), std::string::npos)
            << history.error().message;
        EXPECT_NE(history.error().message.find("set XDG_STATE_HOME"), std::string::npos);
        // This path runs through the link in the link case, so it also shows that nothing was
        // written into the directory the link leads to.
        EXPECT_FALSE(std::filesystem::exists(base / "vtxflash" / "history.db"))
            << "nothing is made there";
        // Backup paths are refused on the same grounds, so a backup cannot end up in a directory
        // the history would not use.
        EXPECT_FALSE(DefaultBackupPath(home.Locations(), BackupName{}, 0).has_value());
        // Takes back the 0777 that the last case put on base, before the StateHome goes out of
        // scope.
        std::filesystem::permissions(base, std::filesystem::perms::owner_all);
    }
}

TEST(History, FieldsOfTheWrongTypeAreImportedAsAbsent) {
    StateHome home;
    // The first record has a number for its id. The second has no id at all, null for its end and
    // a number for its device.
    home.WriteJsonHistory(R"([{"id":5}, {"ended":null, "device":7}])");
    auto history = History::Open(home.Locations());
    ASSERT_TRUE(history.has_value());
    const auto records = history->Records();
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 2U);
    EXPECT_TRUE((*records)[0].id.starts_with("imported-")) << "every record gets an id";
    // Two records without a usable id must not share one, as an id is what Finish uses to pick its
    // record.
    EXPECT_NE((*records)[0].id, (*records)[1].id);
    EXPECT_EQ((*records)[1].device, "");
    ASSERT_EQ(history->Notices().size(), 1U) << "records of the wrong shape are no damage";
    EXPECT_EQ(history->Notices().front().kind, UpdateNotice::Kind::HistoryImported);
    EXPECT_TRUE(std::filesystem::exists(home.JsonHistory().string() + ".imported"))
        << "the older file is kept beside the database";
    // Together with the check above this shows a rename and not a copy: the file under the old
    // name is gone, so a later open does not find it again.
    EXPECT_FALSE(std::filesystem::exists(home.JsonHistory()));
}

// A file set aside never replaces another: a history imported earlier (and kept) stays as it was
// when another older file is imported into a new database.
TEST(History, AnImportedFileNeverReplacesOneKeptBefore) {
    StateHome home;
    // The text "x" is no date, but the record is still imported and counted at the end of the
    // test.
    home.WriteJsonHistory(R"([{"id":"new","device":"/dev/sdb","result":"success","ended":"x"}])");
    const std::string kept = home.JsonHistory().string() + ".imported";
    std::ofstream(kept) << "kept by an earlier import";
    auto history = History::Open(home.Locations());
    ASSERT_TRUE(history.has_value()) << history.error().message;
    ASSERT_EQ(history->Notices().size(), 1U);
    // The plain ".imported" name is taken, so the file gets the next free one, with "-2" added,
    // and the notice gives the name really used.
    EXPECT_EQ(history->Notices()[0].path, kept + "-2");
    std::ifstream earlier(kept);
    // The contents are compared because a file overwritten in place would still exist under this
    // name.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}),
              "kept by an earlier import");
    EXPECT_EQ(history->Records().value().size(), 1U);
}

// A year of a line's records in an older JSON history is imported once; the one update in it that
// never finished is still an open chain afterwards, found for its device.
TEST(History, AYearOfRecordsIsImportedAndItsUnfinishedUpdateStillWarns) {
    // The disk image is a real file, so that IdentifyDevice can give a key for the unfinished
    // record and the query below can ask for the same one.
    StateHome home;
    const auto disk = home.Path("disk.img").string();
    std::ofstream(disk) << "disk";
    const auto identity = IdentifyDevice(disk);
    ASSERT_TRUE(identity.has_value());
    constexpr size_t kRecords = 100000;
    // The open record sits well inside the file, so neither its first nor its last records alone
    // would be enough to find it.
    constexpr size_t kOpen = 76543;
    std::filesystem::create_directories(home.JsonHistory().parent_path());
    std::ofstream out(home.JsonHistory());
    out << "[";
    // Record 76543 differs from the others in four fields: it has the disk's path and key, and its
    // end and result are empty. Seven zeros and the last digit of i make a CRC of eight digits,
    // 00000003 for this record.
    for (size_t i = 0; i < kRecords; ++i) {
        const bool open = i == kOpen;
        out << (i > 0 ? "," : "") << R"({"id":"r)" << i << R"(","device":")"
            << (open ? disk : "/dev/sdb") << R"(","device_key":")"
            << (open ? identity->Text() : "block-8:16") << R"(","table_crc32":"0000000)" << i % 10
            << R"(","backup":"/b)" << i << R"(.bin","started":"2026-01-01T00:00:00Z",)"
            << R"("ended":")" << (open ? "" : "2026-01-01T00:01:00Z") << R"(","result":")"
            << (open ? "" : "success") << R"("})";
    }
    out << "]";
    // The stream is still in scope during the import, so it must be closed here or its last
    // buffered part would be missing from the file.
    out.close();

    // This first call does the import and so carries the notice; the History opened after it must
    // have none.
    const KnownHistory known = KnownHeads(home.Locations());
    ASSERT_EQ(known.heads.size(), 1U);
    EXPECT_EQ(known.heads[0].record.id, "r" + std::to_string(kOpen));
    ASSERT_EQ(known.notices.size(), 1U);
    EXPECT_EQ(known.notices[0].kind, UpdateNotice::Kind::HistoryImported);
    auto history = History::Open(home.Locations());
    ASSERT_TRUE(history.has_value());
    // A limit of 0 means no limit: all 100000 records come back.
    EXPECT_EQ(history->List({.limit = 0}).value().size(), kRecords) << "nothing lost";
    EXPECT_TRUE(history->Notices().empty()) << "imported once";

    const BridgeQuery query{.device = disk, .identity = *identity, .tags = {}};
    // Reading any chunk fails, so the record has to be found by the device alone, with no help
    // from what the flash holds.
    FlashView unreadable([](uint32_t, std::span<uint8_t, kChunkSize>) { return false; });
    const auto found = FindBridgeRecords(known.heads, query, unreadable, known.load);
    ASSERT_TRUE(found.unfinished.has_value()) << "still warned about";
    EXPECT_EQ(found.unfinished->id, "r" + std::to_string(kOpen));
}

// A record is found at its node through any name of it; one whose backup is gone cannot be
// checked against the flash, and says why instead of being applied.
TEST(History, AnUnfinishedRecordIsFoundThroughAnyNameOfTheDevice) {
    StateHome home;
    const auto disk = home.Path("disk.img").string();
    std::ofstream(disk) << "disk";
    const auto alias = home.Path("alias.img").string();
    // The hard link gives the same inode a second path. The record is stored under the first path
    // and looked up through the second.
    ASSERT_EQ(::link(disk.c_str(), alias.c_str()), 0);
    auto history = History::Open(home.Locations());
    ASSERT_TRUE(history.has_value());
    const auto identity = IdentifyDevice(disk);
    ASSERT_TRUE(identity.has_value());
    // Beginning a record without finishing it leaves the same trace as a run that was killed. The
    // path /b.bin stands for a backup that can no longer be opened.
    auto id = history->Begin(
        UpdateRecord{.device = disk, .deviceKey = identity->Text(), .backup = "/b.bin"});
    ASSERT_TRUE(id.has_value());
    // The device text differs from the one in the record and there are no tags, so the match has
    // to come from the identity.
    const BridgeQuery query{.device = alias, .identity = *IdentifyDevice(alias), .tags = {}};
    FlashView unreadable([](uint32_t, std::span<uint8_t, kChunkSize>) { return false; });

    const KnownHistory heads = KnownHeads(home.Locations());
    const auto known = FindBridgeRecords(heads.heads, query, unreadable, heads.load);
    ASSERT_TRUE(known.unfinished.has_value()) << "a killed update is found through the other name";
    EXPECT_NE(known.unchecked.find("/b.bin can no longer be read"), std::string::npos)
        << known.unchecked;
    const std::string warning =
        cli::Words(EarlierUpdateOf(alias, *known.unfinished, known.unchecked));
    EXPECT_NE(warning.find("never finished"), std::string::npos) << warning;
    EXPECT_NE(warning.find("cannot be checked"), std::string::npos) << warning;
    // A restore command in the warning would have the user write back a backup that nobody could
    // compare with the flash.
    EXPECT_EQ(warning.find("vtxflash restore"), std::string::npos)
        << "nothing unchecked is offered to restore: " << warning;

    struct Case {
        Outcome outcome;
        bool mixed;
    };
    // The same record is finished six times, each end replacing the one before. The mixed outcomes
    // come first, so the later ones also show that a warning goes away again.
    for (const auto& c : {Case{Outcome::Interrupted, true}, Case{Outcome::Unverified, true},
                          Case{Outcome::FailedChanged, true}, Case{Outcome::FailedUnchanged, false},
                          Case{Outcome::Unchanged, false}, Case{Outcome::Success, false}}) {
        SCOPED_TRACE(std::string(OutcomeToken(c.outcome)));
        ASSERT_TRUE(history->Finish(*id, c.outcome, "0a0b0c0d0e0f").has_value());
        // The heads are read afresh after each Finish, since those loaded earlier still describe
        // the record as it was then.
        const KnownHistory now = KnownHeads(home.Locations());
        EXPECT_EQ(FindBridgeRecords(now.heads, query, unreadable, now.load).unfinished.has_value(),
                  c.mixed);
        const auto records = history->Records();
        ASSERT_TRUE(records.has_value());
        EXPECT_EQ(OutcomeFromToken(records->back().result), c.outcome)
            << "the token reads back as the outcome";
        EXPECT_EQ(records->back().versionAfter, "0a0b0c0d0e0f");
    }
}

// Root's copy of the machine record for other users follows the record: an end whose copy could
// not be written again is a notice in those words, the next open writes the copy again, and an
// open that finds the copy current leaves it as it is.
TEST(History, TheCopyOtherUsersReadCatchesUpAtRootsNextOpen) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the machine record is root's";
    }
    StateHome home;
    const auto copy = home.Locations().machine / kMachineSnapshot;
    // Counts the updates that the copy lists as open. A copy that cannot be opened gives 99, which
    // matches neither the 0 nor the 1 expected below, so a missing copy is not taken for an empty
    // one.
    const auto openInCopy = [&copy]() -> size_t {
        auto read = HistoryStore::Open(copy, StoreAccess::Snapshot, StoreVisibility::Private);
        return read ? read->OpenHeads().value().size() : 99;
    };
    // The inode tells whether the file was replaced by a new one or left alone, which its contents
    // would not show. It is 0 where there is no file.
    const auto inode = [&copy] {
        struct stat info {};
        return ::stat(copy.c_str(), &info) == 0 ? info.st_ino : ino_t{0};
    };
    auto machine = History::OpenShared(home.Locations());
    ASSERT_TRUE(machine.has_value()) << machine.error().message;
    const auto id = machine->Begin(UpdateRecord{.device = "/dev/sdz"});
    ASSERT_TRUE(id.has_value()) << id.error().message;
    // The copy is written as early as Begin, so other users see the update as open while it runs.
    ASSERT_EQ(openInCopy(), 1U);
    // A directory stands where the copy would go: the end cannot replace it.
    std::filesystem::rename(copy, home.Path("before-the-end.db"));
    // A directory is used because root is not held back by file modes, while renaming a file onto
    // a directory fails for root as well.
    std::filesystem::create_directory(copy);
    // The end itself must succeed: the machine record is what counts, and a copy that could not be
    // written is reported as a notice, not as an error.
    ASSERT_TRUE(machine->Finish(*id, Outcome::Success, "0a0b0c0d0e0f").has_value());
    ASSERT_FALSE(machine->Notices().empty());
    const UpdateNotice& behind = machine->Notices().back();
    EXPECT_EQ(behind.kind, UpdateNotice::Kind::MachineCopyBehind);
    EXPECT_EQ(behind.path, copy.string());
    EXPECT_NE(cli::Words(behind).find("they may read an update that ended as unfinished"),
              std::string::npos)
        << cli::Words(behind);
    // The copy from before the end is back, still listing the update as open.
    std::filesystem::remove(copy);
    std::filesystem::rename(home.Path("before-the-end.db"), copy);
    ASSERT_EQ(openInCopy(), 1U);
    const ino_t stale = inode();
    // Opening alone has to notice that the copy lags behind the record and write it again; no
    // update is begun or ended here.
    auto again = History::OpenShared(home.Locations());
    ASSERT_TRUE(again.has_value()) << again.error().message;
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list of notices.
    EXPECT_TRUE(again->Notices().empty()) << cli::Words(again->Notices().front());
    EXPECT_EQ(openInCopy(), 0U) << "written again: the update ended";
    EXPECT_NE(inode(), stale);
    const ino_t current = inode();
    // The third open finds record and copy in agreement. The same inode afterwards means the copy
    // was not rewritten.
    ASSERT_TRUE(History::OpenShared(home.Locations()).has_value());
    EXPECT_EQ(inode(), current) << "a current copy is left as it is";
}

// Files written by every earlier version: the result strings they held, without versions.
TEST(History, EveryResultStringWrittenSoFarReadsAsItsOutcome) {
    StateHome home;
    // Record f has neither result nor end, as a killed run leaves it. Record g has ended, but with
    // a word that is no known token.
    home.WriteJsonHistory(R"([
      {"id":"a","device":"/dev/sdb","result":"success","ended":"2026-01-01T00:00:00Z"},
      {"id":"b","device":"/dev/sdb","result":"unchanged","ended":"2026-01-01T00:00:00Z"},
      {"id":"c","device":"/dev/sdb","result":"failed-unchanged","ended":"2026-01-01T00:00:00Z"},
      {"id":"d","device":"/dev/sdb","result":"failed","ended":"2026-01-01T00:00:00Z"},
      {"id":"e","device":"/dev/sdb","result":"interrupted","ended":"2026-01-01T00:00:00Z"},
      {"id":"f","device":"/dev/sdb","result":"","ended":""},
      {"id":"g","device":"/dev/sdb","result":"exploded","ended":"2026-01-01T00:00:00Z"}
    ])");
    auto history = History::Open(home.Locations());
    ASSERT_TRUE(history.has_value());
    const auto records = history->Records();
    ASSERT_TRUE(records.has_value());
    // The count is asserted because the loop below uses the index of each record to reach into the
    // table of seven expectations.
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
    // The records come back in the order of the file, so index i means the same line in the JSON
    // and in the table.
    for (size_t i = 0; i < records->size(); ++i) {
        const auto& record = (*records)[i];
        SCOPED_TRACE(record.id + " " + record.result);
        EXPECT_EQ(OutcomeFromToken(record.result), expected[i].outcome);
        EXPECT_EQ(record.LeftFlashMixed(), expected[i].mixed);
        EXPECT_TRUE(record.versionBefore.empty());
    }
    // Index 6 is record g. The warning quotes its unknown word as it was stored, because there is
    // no outcome to put into words.
    EXPECT_NE(
        cli::Words(EarlierUpdateOf("/dev/sdb", (*records)[6])).find("unknown result 'exploded'"),
        std::string::npos);
    // Index 3 is record d and 4 is e. The space and the semicolon around "failed" make it match as
    // a whole word, not as a part of a longer token.
    EXPECT_NE(cli::Words(EarlierUpdateOf("/dev/sdb", (*records)[3])).find(" failed;"),
              std::string::npos);
    EXPECT_NE(cli::Words(EarlierUpdateOf("/dev/sdb", (*records)[4])).find("was interrupted"),
              std::string::npos);
}

} // namespace
} // namespace vtx
