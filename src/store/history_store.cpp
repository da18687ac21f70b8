// The history database: opening it, the one write transaction and the writes.
#include "store/history_store.hpp"

#include "store/store_detail.hpp"

#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/try.hpp"
#include "base/unique_fd.hpp"
#include "base/utc.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sqlite3.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

namespace vtx {

using namespace store_detail;

HistoryStore::HistoryStore(HistoryStore&& other) noexcept
    : path_(std::move(other.path_)), db_(std::exchange(other.db_, nullptr)),
      depth_(std::exchange(other.depth_, 0)), migrated_(other.migrated_) {}

HistoryStore& HistoryStore::operator=(HistoryStore&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        path_ = std::move(other.path_);
        db_ = std::exchange(other.db_, nullptr);
        depth_ = std::exchange(other.depth_, 0);
        migrated_ = other.migrated_;
    }
    return *this;
}

HistoryStore::~HistoryStore() {
    sqlite3_close_v2(db_);
}

std::expected<HistoryStore, Error> HistoryStore::Open(const std::filesystem::path& path,
                                                      StoreAccess access,
                                                      StoreVisibility visibility) {
    if (auto prepared = PrepareFile(path, access, visibility); !prepared) {
        return std::unexpected(prepared.error());
    }
    sqlite3* raw = nullptr;
    const int flags =
        SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_EXRESCODE |
        (access == StoreAccess::ReadWrite ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY) |
        (access == StoreAccess::Snapshot ? SQLITE_OPEN_URI : 0);
    // immutable: no lock is taken and no -shm or journal looked for; the snapshot's writer never
    // changes the file in place.
    const std::string name =
        access == StoreAccess::Snapshot ? UriPath(path) + "?immutable=1" : path.string();
    const int opened = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
    HistoryStore store(path, raw);
    if (opened != SQLITE_OK) {
        return std::unexpected(StoreError(path, raw, "cannot open"));
    }
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    sqlite3_extended_result_codes(raw, 1);
    // The schema and, for a file not yet set up, that it is empty, read in one snapshot: another
    // process may be setting it up right now.
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    const auto version = ReadInt(raw, "PRAGMA user_version");
    std::expected<void, Error> empty;
    if (version && *version == 0) {
        empty = EmptyDatabase(raw, path);
    }
    const Error unread = StoreError(path, raw, "cannot read"); // before COMMIT resets it
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    if (!version) {
        return std::unexpected(unread);
    }
    const int64_t schema = *version;
    if (schema > kHistorySchemaVersion) {
        return std::unexpected(Error{ErrorKind::File, 0,
                                     "the history database " + path.string() +
                                         " was written by a newer vtxflash (schema " +
                                         std::to_string(schema) + ", this one knows " +
                                         std::to_string(kHistorySchemaVersion) +
                                         "); use that version, nothing was changed"});
    }
    if (schema == 0) {
        VTX_TRY_VOID(empty);
        if (access != StoreAccess::ReadWrite) {
            // Made and not yet set up by its writer: nothing recorded yet.
            return std::unexpected(
                Error{ErrorKind::File, ENOENT, path.string() + " holds no records yet"});
        }
    }
    if (access == StoreAccess::ReadWrite) {
        // Only now that the file is known to be a history (or new) is anything written to it.
        // The -wal and -shm files stay when the last writer closes, so that a reader who cannot
        // create them (root's commands reading read-only) can still open the database.
        int persist = 1;
        sqlite3_file_control(raw, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        // A mark or an end is on the disk before the flash is touched again: FULL syncs each
        // transaction in WAL mode too.
        // A kept -wal file is cut to nothing when the last connection closes (and to 1 MiB at
        // each checkpoint): a reader opening the database never reads old frames again.
        // Turning a new file to WAL takes a lock the busy handler does not wait for: two
        // processes making the file at once try again for a while.
        int set = SQLITE_BUSY;
        for (int attempt = 0; attempt < 500 && (set & 0xFF) == SQLITE_BUSY; ++attempt) {
            if (attempt > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            set = sqlite3_exec(raw,
                               "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                               "PRAGMA journal_size_limit=1048576;",
                               nullptr, nullptr, nullptr);
        }
        if (set != SQLITE_OK) {
            return std::unexpected(StoreError(path, raw, "cannot open"));
        }
    }
    if (schema == kHistorySchemaVersion) {
        return store;
    }
    if (access != StoreAccess::ReadWrite) {
        return std::unexpected(Error{ErrorKind::File, 0,
                                     "the history database " + path.string() + " has schema " +
                                         std::to_string(schema) +
                                         "; its owner's next update brings it up to date"});
    }
    // Migrations, each with the version it reaches, in one transaction with the check of where
    // the schema stands (another process may have just done them).
    auto migrated = store.Exclusive([&]() -> std::expected<void, Error> {
        const auto again = ReadInt(raw, "PRAGMA user_version");
        if (!again) {
            return std::unexpected(StoreError(path, raw, "cannot read"));
        }
        int64_t at = *again;
        if (at == 0) {
            VTX_TRY_VOID(EmptyDatabase(raw, path));
        }
        for (; at < kHistorySchemaVersion; ++at) {
            if (sqlite3_exec(raw, kMigrations[at], nullptr, nullptr, nullptr) != SQLITE_OK) {
                return std::unexpected(StoreError(path, raw, "cannot set up"));
            }
        }
        const std::string set = "PRAGMA user_version=" + std::to_string(kHistorySchemaVersion);
        if (sqlite3_exec(raw, set.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
            return std::unexpected(StoreError(path, raw, "cannot set up"));
        }
        return {};
    });
    if (!migrated) {
        return std::unexpected(migrated.error());
    }
    store.migrated_ = true;
    return store;
}

// Only the outermost call talks to SQLite; nested ones just count, so a method that writes can run
// inside a larger transaction. IMMEDIATE takes the write lock at the start, where the busy timeout
// applies. A plain BEGIN would take it at the first write, and could then fail halfway through
// after having read.
std::expected<void, Error> HistoryStore::Begin() {
    if (depth_++ > 0) {
        return {};
    }
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        // No transaction was started, so the count goes back to 0; otherwise the next Begin would
        // take itself for a nested one and start nothing.
        depth_ = 0;
        return std::unexpected(StoreError(path_, db_, "cannot write"));
    }
    return {};
}

// An inner commit only lowers the count; the data reaches the database when the outermost one
// succeeds. Each call must match one successful Begin.
std::expected<void, Error> HistoryStore::Commit() {
    if (--depth_ > 0) {
        return {};
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        // The error is built before the ROLLBACK, which would replace it. The rollback is needed
        // because a failed COMMIT can leave the transaction open, and the next BEGIN would then be
        // refused.
        Error error = StoreError(path_, db_, "cannot write");
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return std::unexpected(std::move(error));
    }
    return {};
}

void HistoryStore::Rollback() {
    if (--depth_ > 0) {
        return; // the outer transaction sees the failure and rolls back all of it
    }
    // The result is ignored: after some errors, a full disk for example, SQLite may already have
    // rolled back by itself, and this then fails without doing harm.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::expected<void, Error> HistoryStore::Insert(const UpdateRecord& record) {
    return Exclusive([&]() -> std::expected<void, Error> {
        VTX_TRY_VOID(KeepShared(db_, path_, record));
        Statement insert(db_, InsertSql().c_str());
        if (insert.Ok()) {
            BindRow(insert, record);
        }
        if (auto done = Run(db_, path_, insert); !done) {
            return done;
        }
        if (record.follows.empty()) {
            return {};
        }
        Statement follow(db_, "UPDATE records SET followed = 1 WHERE id = ?");
        if (follow.Ok()) {
            follow.Bind(1, record.follows);
        }
        return Run(db_, path_, follow);
    });
}

std::expected<void, Error> HistoryStore::InsertAll(const std::vector<UpdateRecord>& records) {
    return Exclusive([&]() -> std::expected<void, Error> {
        Statement insert(db_, (InsertSql() + " ON CONFLICT(id) DO NOTHING").c_str());
        if (!insert.Ok()) {
            return std::unexpected(StoreError(path_, db_, "cannot write"));
        }
        for (const auto& record : records) {
            VTX_TRY_VOID(KeepShared(db_, path_, record));
            BindRow(insert, record);
            if (auto done = Run(db_, path_, insert); !done) {
                return done;
            }
            insert.Reset();
        }
        return {};
    });
}

// Stores how far an update has come. Each call outside a larger transaction is a transaction of
// its own, so the mark is committed when this returns successfully. An unknown id changes nothing
// and still succeeds.
std::expected<void, Error> HistoryStore::Mark(const std::string& id, int reached, bool done) {
    return Exclusive([&]() -> std::expected<void, Error> {
        Statement mark(db_, "UPDATE records SET reached = ?, reached_done = ? WHERE id = ?");
        if (mark.Ok()) {
            mark.Bind(1, int64_t{reached}).Bind(2, int64_t{done}).Bind(3, id);
        }
        return Run(db_, path_, mark);
    });
}

std::expected<void, Error> HistoryStore::Finish(const std::string& id, const RecordEnd& end,
                                                ChainEnd chain) {
    return Exclusive([&]() -> std::expected<void, Error> {
        Statement finish(db_, "UPDATE records SET ended = ?, result = ?, open = ?, "
                              "version_after = ?, table_crc32_after = ? WHERE id = ?");
        if (finish.Ok()) {
            BindTime(finish, 1, UtcNow());
            finish.Bind(2, end.result).Bind(3, int64_t{end.open});
            BindHex(finish, 4, end.versionAfter);
            finish.Bind(5, Crc32Hex(end.tableCrc32After)).Bind(6, id);
        }
        VTX_TRY_VOID(Run(db_, path_, finish));
        if (end.open) {
            return {};
        }
        // The flash is whole again: the chain this update ended has nothing left to warn about,
        // so each record of it is closed, walked back from this one in one query (UNION stops at
        // a record already reached, so even a chain that loops ends). The digests served only
        // while it might be mixed.
        constexpr const char* kChain =
            "WITH RECURSIVE chain(id) AS (SELECT ? UNION SELECT r.follows FROM records r"
            " JOIN chain c ON r.id = c.id WHERE r.follows <> '') ";
        const std::string sql =
            std::string(kChain) + (chain == ChainEnd::Remove
                                       ? "DELETE FROM records WHERE id IN (SELECT id FROM chain)"
                                       : "UPDATE records SET backup_chunks = '', "
                                         "target_chunks = '', open = 0 "
                                         "WHERE id IN (SELECT id FROM chain)");
        Statement change(db_, sql.c_str());
        if (change.Ok()) {
            change.Bind(1, id);
        }
        return Run(db_, path_, change);
    });
}

std::expected<bool, Error> HistoryStore::Forget(const std::string& id) {
    bool found = false;
    auto done = Exclusive([&]() -> std::expected<void, Error> {
        Statement forget(db_, "UPDATE records SET open = 0, forgotten = ? WHERE id = ?");
        if (forget.Ok()) {
            forget.Bind(1, UtcNow()).Bind(2, id);
        }
        VTX_TRY_VOID(Run(db_, path_, forget));
        found = sqlite3_changes(db_) > 0;
        return {};
    });
    if (!done) {
        return std::unexpected(done.error());
    }
    return found;
}

std::expected<size_t, Error> HistoryStore::Prune(const std::string& before) {
    const auto cut = VTX_TRY(ComparedTime(before));
    size_t pruned = 0;
    auto done = Exclusive([&]() -> std::expected<void, Error> {
        // What an open record's chain goes back to stays: its restore point and saved table.
        Statement prune(db_, "WITH RECURSIVE kept(id) AS ("
                             " SELECT id FROM records WHERE open = 1"
                             " UNION SELECT r.follows FROM records r JOIN kept k ON r.id = k.id"
                             " WHERE r.follows <> '')"
                             " DELETE FROM records WHERE open = 0"
                             // A time kept as text sorts before every one kept as bytes.
                             " AND (started < ?1 OR (started >= x'' AND started < ?2))"
                             " AND id NOT IN (SELECT id FROM kept)");
        if (prune.Ok()) {
            prune.Bind(1, before).BindBlob(2, cut);
        }
        VTX_TRY_VOID(Run(db_, path_, prune));
        pruned = static_cast<size_t>(sqlite3_changes(db_));
        return DropUnnamed(db_, path_);
    });
    if (!done) {
        return std::unexpected(done.error());
    }
    if (pruned > 0) {
        // Gives the freed pages back to the file system; a failure leaves the records as pruned.
        (void)sqlite3_exec(db_, "PRAGMA incremental_vacuum; VACUUM;", nullptr, nullptr, nullptr);
    }
    return pruned;
}

// A key that was never set gives "", the same as one stored with an empty value, so callers cannot
// tell the two apart. Only a failed read is an error.
std::expected<std::string, Error> HistoryStore::Setting(const std::string& key) const {
    Statement s(db_, "SELECT value FROM settings WHERE key = ?");
    if (!s.Ok()) {
        return std::unexpected(StoreError(path_, db_, "cannot read"));
    }
    s.Bind(1, key);
    const int step = s.Step();
    if (step == SQLITE_ROW) {
        return s.Text(0);
    }
    if (step != SQLITE_DONE) {
        return std::unexpected(StoreError(path_, db_, "cannot read"));
    }
    return std::string();
}

// Inserts the key or, when it exists, overwrites its value in the same statement, so no separate
// lookup is needed first.
std::expected<void, Error> HistoryStore::SetSetting(const std::string& key,
                                                    const std::string& value) {
    return Exclusive([&]() -> std::expected<void, Error> {
        Statement s(db_, "INSERT INTO settings (key, value) VALUES (?, ?) ON CONFLICT(key) DO "
                         "UPDATE SET value = excluded.value");
        if (s.Ok()) {
            s.Bind(1, key).Bind(2, value);
        }
        return Run(db_, path_, s);
    });
}

} // namespace vtx
