// The history's schema: a file of an earlier schema is brought up to date in place, through every
// version, its records kept; a configuration table is kept once for every record that names it.
#include "store/history_store.hpp"
#include "store/store_detail.hpp"
#include "store_support.hpp"
#include "support/temp_dir.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sqlite3.h>

namespace vtx {
namespace {

using store_test::Record;
using test::TempDir;

// A history of the schema before (no backup digest, no table after) is brought up to date in
// place by its writer: its records stay, read with the new fields empty, and new ones keep them.
TEST(HistoryStore, TheSchemaBeforeIsMigratedInPlace) {
    TempDir dir;
    const auto path = dir / "h.db";
    {
        // A history as version 3 of the schema left it, one record in it.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        std::string earlier;
        for (int version = 0; version < 3; ++version) {
            earlier += store_detail::kMigrations[version];
        }
        earlier += "INSERT INTO records (id, table_crc32, target_table, saved_table) VALUES"
                   " ('old', '0badc0de', '" +
                   std::string(256, 'a') + "', '" + std::string(256, 'b') +
                   "'); PRAGMA user_version=3;";
        EXPECT_EQ(sqlite3_exec(db, earlier.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    auto readOnly = HistoryStore::Open(path, StoreAccess::ReadOnly, StoreVisibility::Private);
    EXPECT_FALSE(readOnly.has_value()) << "a reader never migrates";
    auto store = HistoryStore::Open(path, StoreAccess::ReadWrite, StoreVisibility::Private);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    EXPECT_TRUE(store->Migrated()) << "so that root's snapshot of it is written again";
    EXPECT_FALSE(HistoryStore::Open(path, StoreAccess::ReadWrite, StoreVisibility::Private)
                     .value()
                     .Migrated())
        << "once";
    const auto old = store->ById("old").value();
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->tableCrc32, 0x0badc0de);
    EXPECT_TRUE(old->backupSha256.empty());
    // Its tables are kept once each now, and read back as they were.
    EXPECT_EQ(old->targetTable, std::string(256, 'a'));
    EXPECT_EQ(old->savedTable, std::string(256, 'b'));
    auto fresh = Record("new");
    fresh.backupSha256 = std::string(64, 'a');
    ASSERT_TRUE(store->Insert(fresh));
    ASSERT_TRUE(store->Finish("new",
                              {.result = "success", .open = false, .tableCrc32After = 0xfeedf00d},
                              ChainEnd::Keep));
    const auto back = store->ById("new").value();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->backupSha256, std::string(64, 'a'));
    EXPECT_EQ(back->tableCrc32After, 0xfeedf00d);
    EXPECT_EQ(store->List({.bridge = "feed"}).value().size(), 1U);
}

// A configuration table is kept once however many records name it, read back with each of them,
// found by its bytes, and forgotten with the last record that names it.
TEST(HistoryStore, ATableIsKeptOnceForEveryRecordThatNamesIt) {
    TempDir dir;
    const auto path = dir / "h.db";
    auto store = HistoryStore::Open(path, StoreAccess::ReadWrite, StoreVisibility::Private);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    const std::string line(256, 'c');
    for (const char* id : {"x", "y", "z"}) {
        auto record = Record(id);
        record.targetTable = line;
        record.savedTable = id == std::string("z") ? std::string(256, 'd') : "";
        record.started = id == std::string("z") ? "2026-12-19T10:00:00Z" : "2026-12-01T10:00:00Z";
        ASSERT_TRUE(store->Insert(record));
        ASSERT_TRUE(store->Finish(id, {.result = "success", .open = false}, ChainEnd::Keep));
    }
    const auto tables = [&path] {
        sqlite3* db = nullptr;
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* count = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM tables", -1, &count, nullptr),
                  SQLITE_OK);
        const int rows = sqlite3_step(count) == SQLITE_ROW ? sqlite3_column_int(count, 0) : -1;
        sqlite3_finalize(count);
        sqlite3_close(db);
        return rows;
    };
    EXPECT_EQ(tables(), 2) << "the line's table once, z's saved one once";
    EXPECT_EQ(store->ById("y").value()->targetTable, line);
    EXPECT_EQ(store->ById("z").value()->savedTable, std::string(256, 'd'));
    EXPECT_EQ(store->BackupsForTable("ffffffff", line, 10).value().size(), 3U)
        << "found by the table's bytes";
    ASSERT_EQ(store->Prune("2026-12-10T00:00:00Z").value(), 2U);
    EXPECT_EQ(tables(), 2) << "z still names both";
    ASSERT_EQ(store->Prune("2027-01-01T00:00:00Z").value(), 1U);
    EXPECT_EQ(tables(), 0) << "no record names them any more";
}

// A history of the first schema is brought through every migration in one open: a chain's
// records get the version before the chain's first update (one whose first record is gone, its
// own), and the later columns come empty.
TEST(HistoryStore, TheFirstSchemaIsMigratedThroughEveryVersion) {
    TempDir dir;
    const auto path = dir / "h.db";
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        const std::string first = std::string(store_detail::kMigrations[0]) +
                                  "INSERT INTO records (id, follows, version_before, table_crc32, "
                                  "open, followed) VALUES"
                                  " ('a', '', '010000000001', '0badc0de', 1, 1),"
                                  " ('b', 'a', '020000000001', '0badc0de', 1, 1),"
                                  " ('c', 'b', '030000000001', '0badc0de', 0, 0),"
                                  " ('d', 'gone', '050000000001', '12345678', 1, 0);"
                                  "PRAGMA user_version=1;";
        EXPECT_EQ(sqlite3_exec(db, first.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    auto store = HistoryStore::Open(path, StoreAccess::ReadWrite, StoreVisibility::Private);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    const struct {
        const char* id;
        const char* chainFrom;
    } expected[] = {
        {"a", "010000000001"}, {"b", "010000000001"}, {"c", "010000000001"}, {"d", "050000000001"}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.id);
        const auto record = store->ById(e.id).value();
        ASSERT_TRUE(record.has_value());
        EXPECT_EQ(record->ChainFrom(), e.chainFrom);
        EXPECT_FALSE(record->unverified);
        EXPECT_TRUE(record->backupSha256.empty());
        EXPECT_FALSE(record->tableCrc32After.has_value());
    }
    const auto heads = store->OpenHeads().value();
    ASSERT_EQ(heads.size(), 1U) << "a and b are followed, c is closed";
    EXPECT_EQ(heads.front().record.id, "d");
    EXPECT_EQ(store->List({.bridge = "0bad"}).value().size(), 3U);
}

} // namespace
} // namespace vtx
