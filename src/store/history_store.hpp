// The history as a SQLite database: the user's record of updates and root's machine record. The
// update layer asks it questions (open records, a record by id, records of a bridge) and never
// sees SQL. Every write is one transaction; several processes may write at once.
#pragma once

#include "base/error.hpp"
#include "store/record.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace vtx {

enum class StoreAccess : uint8_t {
    ReadWrite, // created when missing
    ReadOnly,  // never created or written
    // A file written whole by SnapshotTo and only ever replaced by rename: read with no lock
    // taken and nothing made beside it, so that its reader can never hold up its writer.
    Snapshot,
};

// What a new database file's mode is. Every history is its owner's alone; what other users may
// read is a snapshot (SnapshotTo).
enum class StoreVisibility : uint8_t { Private, WorldReadable };

// A filter for listing records; empty fields do not filter. Newest first.
struct HistoryFilter {
    std::string bridge; // a serial, a WWN, or the first digits of a configuration table CRC-32
    std::string node;   // the device path the update was given
    std::string result; // an outcome token, or "open" for records still open
    std::string since;  // UTC, ISO 8601: records started at or after it
    size_t limit = 0;   // 0: all
};

// How an update ended, as Finish records it.
struct RecordEnd {
    std::string result; // the outcome's token
    bool open = false;  // the flash may still be mixed
    std::string versionAfter;
    std::optional<uint32_t> tableCrc32After; // of the table the bridge holds after the run
};

// When an end leaves the flash whole, what happens to the chain of unfinished records it ended.
enum class ChainEnd : uint8_t {
    Keep,   // the user's history keeps every record (their digests are dropped)
    Remove, // the machine record drops them: it holds only what is still open
};

class HistoryStore {
  public:
    // Opens (and for ReadWrite creates, with the visibility's mode) the database at path. The
    // path itself is never a link that is followed. A file that is not a history database, or a
    // newer schema, is an error that says what to do; nothing is ever replaced by an empty one.
    [[nodiscard]] static std::expected<HistoryStore, Error>
    Open(const std::filesystem::path& path, StoreAccess access, StoreVisibility visibility);

    HistoryStore(HistoryStore&&) noexcept;
    HistoryStore& operator=(HistoryStore&&) noexcept;
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;
    ~HistoryStore();

    [[nodiscard]] const std::filesystem::path& Path() const { return path_; }
    // Whether this open brought the file to the current schema (a snapshot of it made by an
    // earlier version is then of the schema before, which readers cannot read).
    [[nodiscard]] bool Migrated() const { return migrated_; }

    // Adds a record; the one it follows is marked followed in the same transaction.
    [[nodiscard]] std::expected<void, Error> Insert(const UpdateRecord& record);
    // Adds many records in one transaction (the import of an older history), as they are.
    [[nodiscard]] std::expected<void, Error> InsertAll(const std::vector<UpdateRecord>& records);
    // How far the update got: sector `reached` of its plan started, or done.
    [[nodiscard]] std::expected<void, Error> Mark(const std::string& id, int reached, bool done);
    // Ends a record. An end that leaves the flash whole closes the chain it ended: the records
    // it went on from lose their digests (ChainEnd::Keep) or go (ChainEnd::Remove).
    [[nodiscard]] std::expected<void, Error> Finish(const std::string& id, const RecordEnd& end,
                                                    ChainEnd chain);
    // Deletes the closed records started before `before` (UTC, ISO 8601), except those an open
    // chain goes back to; gives how many went. The file is then compacted.
    [[nodiscard]] std::expected<size_t, Error> Prune(const std::string& before);
    // The user says a record's bridge is gone or whole: it is no longer open, nor is its chain.
    // False when no record has that id.
    [[nodiscard]] std::expected<bool, Error> Forget(const std::string& id);

    // Open records that no later record went on from (the heads of open chains), newest first,
    // without their bulk (RecordHead): a line may leave many open, and most are told
    // from the flash by its first chunk alone.
    [[nodiscard]] std::expected<std::vector<RecordHead>, Error> OpenHeads() const;
    // What tells one list of open heads from another, as a snapshot keeps them: each head's id,
    // end and result, in the order of their ids. It looks at every row: meant for the machine
    // record and its snapshot, which keep only open records.
    [[nodiscard]] std::expected<std::string, Error> OpenHeadsSummary() const;
    [[nodiscard]] std::expected<std::optional<UpdateRecord>, Error>
    ById(const std::string& id) const;
    [[nodiscard]] std::expected<std::vector<UpdateRecord>, Error>
    List(const HistoryFilter& filter) const;
    // The same records one at a time, newest first, none held (a year of a line's records is
    // listed in the memory of one); visit returns false to stop.
    [[nodiscard]] std::expected<void, Error>
    Each(const HistoryFilter& filter, const std::function<bool(const UpdateRecord&)>& visit) const;
    // Records whose backup file has this name (its last component), newest first.
    [[nodiscard]] std::expected<std::vector<UpdateRecord>, Error>
    WithBackupNamed(const std::string& name) const;
    // Closed records with a restore point (their own backup of a whole flash, or the one from
    // before the chain of unfinished updates they finished) whose table before the update had
    // this CRC-32, or that wrote this table (256 hexadecimal digits),
    // newest first, at most `limit`.
    [[nodiscard]] std::expected<std::vector<UpdateRecord>, Error>
    BackupsForTable(const std::string& tableCrc32, const std::string& tableHex, size_t limit) const;
    // Writes the open records, and nothing else, to a new database that replaces `path` whole by
    // rename (mode 0644), for readers who must not open this one (StoreAccess::Snapshot). The
    // snapshot keeps no marks: it is written when a record opens or closes, not at every sector,
    // so its reader judges the flash by the fit rule alone.
    [[nodiscard]] std::expected<void, Error> SnapshotTo(const std::filesystem::path& path) const;
    // A value kept beside the records (the import's marker).
    [[nodiscard]] std::expected<std::string, Error> Setting(const std::string& key) const;
    [[nodiscard]] std::expected<void, Error> SetSetting(const std::string& key,
                                                        const std::string& value);

    // Runs `work` inside one write transaction, taken at once (BEGIN IMMEDIATE): what another
    // process writes cannot come between what work reads and writes.
    template <class Work> [[nodiscard]] std::expected<void, Error> Exclusive(Work&& work);

  private:
    HistoryStore(std::filesystem::path path, sqlite3* db) : path_(std::move(path)), db_(db) {}
    [[nodiscard]] std::expected<void, Error> Begin();
    [[nodiscard]] std::expected<void, Error> Commit();
    void Rollback();

    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
    int depth_ = 0; // transactions begun and not ended: inner ones join the outer one
    bool migrated_ = false;
};

template <class Work> std::expected<void, Error> HistoryStore::Exclusive(Work&& work) {
    if (auto begun = Begin(); !begun) {
        return begun;
    }
    std::expected<void, Error> done = work();
    if (!done) {
        Rollback();
        return done;
    }
    return Commit();
}

// The current schema's version (PRAGMA user_version).
inline constexpr int kHistorySchemaVersion = 7;

} // namespace vtx
