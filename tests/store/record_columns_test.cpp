// A record's columns as the history keeps them: texts a line repeats (the port, the image, the
// backups' directory) once each, the restore point that is the record's own backup as a flag,
// digests, CRCs and planned sectors as bytes. Whatever is written reads back as it was, through
// every read, and a row of the schema before reads as it did.
#include "store/history_store.hpp"
#include "store/store_detail.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <tuple>

namespace vtx {
namespace {

using test::TempDir;

// A line's closed record; each case below changes what it is about.
UpdateRecord Closed(const std::string& id) {
    UpdateRecord r;
    r.id = id;
    r.device = "/dev/sdb";
    r.deviceKey = "block-8:16";
    r.tags = {.serial = "LINE-" + id,
              .wwn = "",
              .path = "pci-0000:00:14.0-usb-0:3:1.0-scsi-0:0:0:0",
              .backingFile = ""};
    r.tableCrc32 = 0x1a2b3c4d;
    r.image = "/srv/line/firmware-0201.bin";
    r.imageCrc32 = 0x0badc0de;
    r.backup = "/var/lib/vtxflash/backups/sdb-" + id + ".bin";
    r.backupCrc32 = 0x12345678;
    r.backupSha256 = std::string(32, 'a') + std::string(32, '0');
    r.restoreBackup = r.backup;
    r.started = "2026-12-18T10:00:00Z";
    r.ended = "2026-12-18T10:00:07Z";
    r.result = "success";
    r.versionBefore = "010200000001";
    r.chainVersionBefore = "010200000001";
    r.versionAfter = "020100000007";
    r.open = false;
    r.planned = {0, 0x1000, 0xE000};
    r.marked = true;
    r.reached = 2;
    r.reachedDone = true;
    return r;
}

sqlite3* OpenRaw(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    return db;
}

int64_t Count(const std::filesystem::path& path, const char* sql) {
    sqlite3* db = OpenRaw(path);
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    const int64_t value = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return value;
}

// A history file as the schema of version left it, with rows put in by sql.
void EarlierHistory(const std::filesystem::path& path, int version, const std::string& sql) {
    sqlite3* db = OpenRaw(path);
    std::string earlier;
    for (int step = 0; step < version; ++step) {
        earlier += store_detail::kMigrations[step];
    }
    earlier += sql + "PRAGMA user_version=" + std::to_string(version) + ";";
    EXPECT_EQ(sqlite3_exec(db, earlier.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
}

TEST(RecordColumns, EveryRecordReadsBackAsWrittenThroughEveryRead) {
    struct Case {
        const char* what;
        UpdateRecord record;
    };
    std::vector<Case> cases;
    cases.push_back({"a line's closed record", Closed("a")});
    {
        auto r = Closed("b");
        r.restoreBackup = "/var/lib/vtxflash/backups/sdb-first.bin";
        cases.push_back({"a restore point other than its own backup", r});
    }
    {
        auto r = Closed("c");
        r.backup = "sdb-c.bin";
        r.restoreBackup = r.backup;
        cases.push_back({"a backup named without a directory", r});
    }
    {
        auto r = Closed("d");
        r.backup.clear();
        r.restoreBackup.clear();
        r.backupCrc32.reset();
        r.backupSha256.clear();
        r.planned.clear();
        r.image.clear();
        r.tags.path.clear();
        cases.push_back({"no backup, no image path, no port, nothing planned", r});
    }
    {
        auto r = Closed("e");
        r.backupSha256 = "abc";
        cases.push_back({"text that is no lowercase hexadecimal of whole bytes", r});
    }
    {
        auto r = Closed("g");
        r.started = "2026-12-18 10:00:00";
        r.ended = "2026-12-18T25:00:00Z";
        r.versionBefore = "0102ABCDEF01";
        r.versionAfter = "v2";
        r.planned = {0x1000, 0x2000, 0x3000, 0x4000, 0, 0xE000, 0xD000, 0x8000, 0x9000};
        cases.push_back({"times and versions the tool never writes; runs and single sectors", r});
    }
    {
        auto r = Closed("h");
        r.started = "1970-01-01T00:00:00Z";
        r.ended = "2106-02-07T06:28:16Z";
        r.planned = {7, 7, 7, 8};
        cases.push_back({"the first second, one after 32 bits, a step of nothing", r});
    }
    for (const char* id : {"i", "j"}) {
        auto r = Closed(id);
        r.backup = std::string("/var/lib/vtxflash/backups/sdb-20261218T10000") +
                   (id == std::string("i") ? "0" : "1") + "Z-v010200000001-table1a2b.bin";
        r.restoreBackup = r.backup;
        cases.push_back({"backups named as the tool names them, a second apart", r});
    }
    {
        auto r = Closed("k");
        r.backup = "/var/lib/vtxflash/backups/sdb-20261318T100000Z-*-20261218T100000Z.bin";
        r.restoreBackup = r.backup;
        cases.push_back({"a backup's name with a \"*\" in it", r});
    }
    {
        auto r = Closed("f");
        r.open = true;
        r.result = "failed";
        r.versionAfter.clear();
        r.backupChunks = {0x00000001, 0xdeadbeef};
        r.targetChunks = {0xffffffff, 0x00000000};
        r.planned = {0xFFFFF000, 0x1000};
        r.reached = 0;
        r.reachedDone = false;
        cases.push_back({"an open record with its digests", r});
    }
    TempDir dir;
    const auto path = dir / "h.db";
    auto store = HistoryStore::Open(path, StoreAccess::ReadWrite, StoreVisibility::Private);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    for (const auto& c : cases) {
        ASSERT_TRUE(store->Insert(c.record)) << c.what;
    }
    const auto listed = store->List({}).value();
    ASSERT_EQ(listed.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const auto& written = cases[i].record;
        const auto byId = store->ById(written.id).value();
        ASSERT_TRUE(byId.has_value());
        EXPECT_EQ(*byId, written);
        EXPECT_EQ(listed[cases.size() - 1 - i], written) << "the listing, newest first";
        if (!written.backup.empty()) {
            const auto named =
                store->WithBackupNamed(written.backup.substr(written.backup.rfind('/') + 1))
                    .value();
            ASSERT_EQ(named.size(), 1U) << "found by its backup's name";
            EXPECT_EQ(named.front(), written);
        }
    }
    // The open heads: the small columns, and the first chunk of each digest.
    const auto heads = store->OpenHeads().value();
    ASSERT_EQ(heads.size(), 1U);
    RecordHead light{
        .record = cases.back().record, .backupChunk0 = 0x00000001, .targetChunk0 = 0xffffffff};
    light.record.backupChunks.clear();
    light.record.targetChunks.clear();
    light.record.backupSha256.clear();
    EXPECT_EQ(heads.front(), light);
    // A restore looks for the closed records of a table with a restore point.
    EXPECT_EQ(store->BackupsForTable("1a2b3c4d", "", 20).value().size(), 9U)
        << "all but d, which has no backup, and f, which is open";
    // Each repeated text once: the port, the image, the one backups' directory, the node and its
    // identity, and the name i and j share but for their time.
    EXPECT_EQ(Count(path, "SELECT count(*) FROM texts"), 6);
    EXPECT_EQ(Count(path, "SELECT count(*) FROM records WHERE backup_stem_id <> 0"), 2);
    EXPECT_EQ(Count(path, "SELECT count(*) FROM records WHERE restore_backup <> ''"), 1)
        << "only b's restore point is kept as text";
}

// What no record names any more goes with the last record that named it.
TEST(RecordColumns, APrunedRecordsTextsGoWithIt) {
    TempDir dir;
    const auto path = dir / "h.db";
    auto store = HistoryStore::Open(path, StoreAccess::ReadWrite, StoreVisibility::Private);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    // Backups named alike but for their time: the name they share stays with the one left.
    const auto stamped = [](const std::string& id, const char* time) {
        auto r = Closed(id);
        r.backup = std::string("/var/lib/vtxflash/backups/sdb-") + time + "-v0102-table1a2b.bin";
        r.restoreBackup = r.backup;
        return r;
    };
    auto old = stamped("old", "20260101T000000Z");
    old.started = "2026-01-01T00:00:00Z";
    old.image = "/srv/line/firmware-0100.bin";
    ASSERT_TRUE(store->Insert(old));
    const auto kept = stamped("new", "20261218T100000Z");
    ASSERT_TRUE(store->Insert(kept));
    EXPECT_EQ(Count(path, "SELECT count(*) FROM texts"), 7);
    ASSERT_EQ(store->Prune("2026-06-01T00:00:00Z").value(), 1U);
    EXPECT_EQ(Count(path, "SELECT count(*) FROM texts"), 6) << "the old image's path is gone";
    EXPECT_EQ(store->ById("new").value().value(), kept);
}

// A row of the schema before keeps its text: the backup whole, its restore point, the planned
// sectors as decimal text, the digests as hexadecimal text, the port and the image in their own
// columns. It reads as it did.
TEST(RecordColumns, ARowOfTheSchemaBeforeReadsAsItDid) {
    TempDir dir;
    const auto path = dir / "h.db";
    EarlierHistory(path, 5,
                   "INSERT INTO records (id, id_path, image, image_crc32, backup, backup_name, "
                   "restore_backup, planned, backup_sha256, open, table_crc32, backup_chunks, "
                   "target_chunks) VALUES ('old', 'pci-1', '/srv/old.bin', '0badc0de', "
                   "'/b/sdb-old.bin', 'sdb-old.bin', '/b/sdb-old.bin', '0,4096,57344', '" +
                       std::string(64, 'f') + "', 0, '1a2b3c4d', '00112233DEADBEEF', 'x1');");
    auto store = HistoryStore::Open(path, StoreAccess::ReadWrite, StoreVisibility::Private);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    EXPECT_TRUE(store->Migrated());
    const auto old = store->ById("old").value();
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->tags.path, "pci-1");
    EXPECT_EQ(old->image, "/srv/old.bin");
    EXPECT_EQ(old->imageCrc32, 0x0badc0de);
    EXPECT_EQ(old->backup, "/b/sdb-old.bin");
    EXPECT_EQ(old->restoreBackup, "/b/sdb-old.bin");
    EXPECT_EQ(old->planned, (std::vector<uint32_t>{0, 0x1000, 0xE000}));
    EXPECT_EQ(old->backupSha256, std::string(64, 'f'));
    EXPECT_EQ(old->backupChunks, (std::vector<uint32_t>{0x00112233, 0xdeadbeef}));
    EXPECT_TRUE(old->targetChunks.empty()) << "a digest that is none is no digest";
    EXPECT_EQ(store->WithBackupNamed("sdb-old.bin").value().size(), 1U);
    EXPECT_EQ(store->BackupsForTable("1a2b3c4d", "", 10).value().size(), 1U);
}

// A history left by any earlier schema is brought to the last in one open, and its rows read and
// are found as they were written: by id, as an open head, by node, by time and by backup name.
TEST(RecordColumns, AHistoryOfEveryEarlierSchemaIsMigratedAndItsRowsFound) {
    for (int version = 1; version < kHistorySchemaVersion; ++version) {
        SCOPED_TRACE("schema " + std::to_string(version));
        TempDir dir;
        const auto path = dir / "h.db";
        EarlierHistory(path, version,
                       "INSERT INTO records (id, device, started, ended, result, open, image, "
                       "backup, backup_name, version_before) VALUES ('closed', '/dev/sdb', "
                       "'2026-01-05T08:00:00Z', '2026-01-05T08:01:00Z', 'success', 0, '/i/a.bin', "
                       "'/b/sdb-old.bin', 'sdb-old.bin', '010000000001'), ('open', '/dev/sdc', "
                       "'2026-07-05T08:00:00Z', '', '', 1, '/i/b.bin', '', '', '');");
        auto store = HistoryStore::Open(path, StoreAccess::ReadWrite, StoreVisibility::Private);
        ASSERT_TRUE(store.has_value()) << store.error().message;
        EXPECT_TRUE(store->Migrated());
        EXPECT_EQ(Count(path, "PRAGMA user_version"), kHistorySchemaVersion);
        const auto closed = store->ById("closed").value();
        ASSERT_TRUE(closed.has_value());
        EXPECT_EQ(closed->device, "/dev/sdb");
        EXPECT_EQ(closed->started, "2026-01-05T08:00:00Z");
        EXPECT_EQ(closed->ended, "2026-01-05T08:01:00Z");
        EXPECT_EQ(closed->image, "/i/a.bin");
        EXPECT_EQ(closed->backup, "/b/sdb-old.bin");
        EXPECT_EQ(closed->versionBefore, "010000000001");
        EXPECT_FALSE(closed->open);
        const auto heads = store->OpenHeads().value();
        ASSERT_EQ(heads.size(), 1U);
        EXPECT_EQ(heads.front().record.id, "open");
        EXPECT_EQ(store->List({.node = "/dev/sdb"}).value().size(), 1U);
        EXPECT_EQ(store->List({.since = "2026-07-01"}).value().size(), 1U);
        EXPECT_EQ(store->WithBackupNamed("sdb-old.bin").value().size(), 1U);
        ASSERT_TRUE(store->Insert(Closed("new")));
        EXPECT_EQ(store->List({}).value().size(), 3U);
    }
}

// The rows a filter or a prune compares are of either kind: a time kept as text by a schema
// before, or as bytes; a node in its own column, or named by number.
TEST(RecordColumns, FiltersAndPruneSeeRowsOfEitherSchemaAlike) {
    TempDir dir;
    const auto path = dir / "h.db";
    // Rows as the schema before wrote them: times as text, the planned sectors as 4 bytes each,
    // the backup's name and the node in their own columns.
    EarlierHistory(path, 6,
                   "INSERT INTO records (id, device, started, backup_name) VALUES ('six-jan', "
                   "'/dev/sdb', '2026-01-05T08:00:00Z', 'sdb-jan.bin'), ('six-jul', '/dev/sdc', "
                   "'2026-07-05T08:00:00Z', 'sdc-jul.bin'); UPDATE records SET planned = "
                   "x'0000000000001000', open = 0, result = 'success';");
    auto store = HistoryStore::Open(path, StoreAccess::ReadWrite, StoreVisibility::Private);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    for (const auto& [id, device, started] :
         {std::tuple{"new-feb", "/dev/sdb", "2026-02-05T08:00:00Z"},
          std::tuple{"new-aug", "/dev/sdc", "2026-08-05T08:00:00Z"}}) {
        auto r = Closed(id);
        r.device = device;
        r.started = started;
        ASSERT_TRUE(store->Insert(r));
    }
    const auto ids = [&](const HistoryFilter& filter) {
        std::vector<std::string> found;
        const auto listed = store->List(filter).value();
        for (const auto& r : listed) {
            found.push_back(r.id);
        }
        return found;
    };
    using Ids = std::vector<std::string>;
    EXPECT_EQ(ids({.since = "2026-07-01"}), (Ids{"new-aug", "six-jul"}));
    EXPECT_EQ(ids({.since = "2026-02-05T08:00:00Z"}), (Ids{"new-aug", "new-feb", "six-jul"}));
    EXPECT_EQ(ids({.node = "/dev/sdb"}), (Ids{"new-feb", "six-jan"}));
    EXPECT_FALSE(store->List({.since = "2026-13-45"}).has_value()) << "no such time";
    EXPECT_EQ(store->ById("six-jan").value()->planned, (std::vector<uint32_t>{0, 0x1000}));
    EXPECT_EQ(store->WithBackupNamed("sdc-jul.bin").value().size(), 1U);
    ASSERT_EQ(store->Prune("2026-03-01").value(), 2U);
    EXPECT_EQ(ids({}), (Ids{"new-aug", "six-jul"}));
}

} // namespace
} // namespace vtx
