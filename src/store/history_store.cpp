// The history database: schema and migrations, the one write transaction, and the queries.
#include "store/history_store.hpp"

#include "base/files.hpp"
#include "base/try.hpp"
#include "base/unique_fd.hpp"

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
namespace {

// How long a write waits for another process's transaction before it gives up.
constexpr int kBusyTimeoutMs = 15000;

constexpr const char* kColumns =
    "id, follows, device, device_key, serial, wwn, id_path, backing_file, table_crc32, "
    "target_table, image, image_crc32, backup, backup_name, backup_crc32, backup_chunks, "
    "target_chunks, saved_table, large, started, ended, result, version_before, version_after, "
    "backup_mixed, restore_backup, open, followed, planned, marked, reached, reached_done, "
    "forgotten, backup_chunk0, target_chunk0, chain_version_before, unverified, backup_sha256, "
    "table_crc32_after";

// Each step brings the schema from its index to the next version, in one transaction.
constexpr const char* kMigrations[] = {
    // 0 -> 1
    // The bulk (tables, digests) comes last: a row's small columns are then on its first page,
    // and a query that needs only them (the open heads) never reads the overflow pages.
    "CREATE TABLE records ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " id TEXT NOT NULL UNIQUE, follows TEXT NOT NULL DEFAULT '',"
    " device TEXT NOT NULL DEFAULT '', device_key TEXT NOT NULL DEFAULT '',"
    " serial TEXT NOT NULL DEFAULT '', wwn TEXT NOT NULL DEFAULT '',"
    " id_path TEXT NOT NULL DEFAULT '', backing_file TEXT NOT NULL DEFAULT '',"
    " table_crc32 TEXT NOT NULL DEFAULT '',"
    " image TEXT NOT NULL DEFAULT '', image_crc32 TEXT NOT NULL DEFAULT '',"
    " backup TEXT NOT NULL DEFAULT '', backup_name TEXT NOT NULL DEFAULT '',"
    " backup_crc32 TEXT NOT NULL DEFAULT '',"
    " large INTEGER NOT NULL DEFAULT 0, started TEXT NOT NULL DEFAULT '',"
    " ended TEXT NOT NULL DEFAULT '', result TEXT NOT NULL DEFAULT '',"
    " version_before TEXT NOT NULL DEFAULT '', version_after TEXT NOT NULL DEFAULT '',"
    " backup_mixed INTEGER NOT NULL DEFAULT 0, restore_backup TEXT NOT NULL DEFAULT '',"
    " open INTEGER NOT NULL DEFAULT 1, followed INTEGER NOT NULL DEFAULT 0,"
    " planned TEXT NOT NULL DEFAULT '', marked INTEGER NOT NULL DEFAULT 0,"
    " reached INTEGER NOT NULL DEFAULT -1, reached_done INTEGER NOT NULL DEFAULT 0,"
    " forgotten TEXT NOT NULL DEFAULT '',"
    " backup_chunk0 TEXT NOT NULL DEFAULT '', target_chunk0 TEXT NOT NULL DEFAULT '',"
    " target_table TEXT NOT NULL DEFAULT '', saved_table TEXT NOT NULL DEFAULT '',"
    " backup_chunks TEXT NOT NULL DEFAULT '', target_chunks TEXT NOT NULL DEFAULT '');"
    // The open heads' index covers every column OpenHeads reads: a line may leave many open,
    // and their rows then come from the index's own few pages instead of a seek each.
    "CREATE INDEX records_heads ON records(seq, open, followed, id, follows, device, device_key,"
    " serial, wwn, id_path, backing_file, table_crc32, image, image_crc32, backup, backup_name,"
    " backup_crc32, large, started, ended, result, version_before, version_after, backup_mixed,"
    " restore_backup, planned, marked, reached, reached_done, forgotten, backup_chunk0,"
    " target_chunk0) WHERE open = 1 AND followed = 0;"
    "CREATE INDEX records_serial ON records(serial) WHERE serial <> '';"
    "CREATE INDEX records_wwn ON records(wwn) WHERE wwn <> '';"
    "CREATE INDEX records_table ON records(table_crc32);"
    "CREATE INDEX records_target_table ON records(target_table);"
    "CREATE INDEX records_node ON records(device);"
    "CREATE INDEX records_started ON records(started);"
    "CREATE INDEX records_follows ON records(follows) WHERE follows <> '';"
    "CREATE INDEX records_backup ON records(backup_name) WHERE backup_name <> '';"
    "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);",
    // 1 -> 2
    // The version before the first update of a record's chain: what a chain went "from". Rows of
    // the earlier schema get it from their chain, or their own version where the chain's first
    // record is gone.
    "ALTER TABLE records ADD COLUMN chain_version_before TEXT NOT NULL DEFAULT '';"
    "WITH RECURSIVE chain(id, v) AS ("
    " SELECT id, version_before FROM records WHERE follows = ''"
    " UNION SELECT r.id, chain.v FROM records r JOIN chain ON r.follows = chain.id)"
    " UPDATE records SET chain_version_before = COALESCE("
    "  (SELECT v FROM chain WHERE chain.id = records.id), version_before);"
    "DROP INDEX records_heads;"
    "CREATE INDEX records_heads ON records(seq, open, followed, id, follows, device, device_key,"
    " serial, wwn, id_path, backing_file, table_crc32, image, image_crc32, backup, backup_name,"
    " backup_crc32, large, started, ended, result, version_before, version_after, backup_mixed,"
    " restore_backup, planned, marked, reached, reached_done, forgotten, backup_chunk0,"
    " target_chunk0, chain_version_before) WHERE open = 1 AND followed = 0;",
    // 2 -> 3
    // Whether the update wrote without reading back: its sectors may then hold anything an erase
    // and some of the writes leave. Rows of the earlier schema read back what they wrote, or
    // were recorded as if they had.
    "ALTER TABLE records ADD COLUMN unverified INTEGER NOT NULL DEFAULT 0;"
    "DROP INDEX records_heads;"
    "CREATE INDEX records_heads ON records(seq, open, followed, id, follows, device, device_key,"
    " serial, wwn, id_path, backing_file, table_crc32, image, image_crc32, backup, backup_name,"
    " backup_crc32, large, started, ended, result, version_before, version_after, backup_mixed,"
    " restore_backup, planned, marked, reached, reached_done, forgotten, backup_chunk0,"
    " target_chunk0, chain_version_before, unverified) WHERE open = 1 AND followed = 0;",
    // 3 -> 4
    // The backup's SHA-256, which a forged file of the same CRC-32 cannot match. Rows of the
    // earlier schema have none: their backups are checked by CRC-32 as before. The open heads
    // never need it, so their index stays as it is.
    "ALTER TABLE records ADD COLUMN backup_sha256 TEXT NOT NULL DEFAULT '';"
    // And the table the bridge held when the update ended, by which `history --bridge` finds a
    // run that wrote a saved table back over an erased one.
    "ALTER TABLE records ADD COLUMN table_crc32_after TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX records_table_after ON records(table_crc32_after) WHERE table_crc32_after <> '';",
};
static_assert(std::size(kMigrations) == kHistorySchemaVersion);

Error StoreError(const std::filesystem::path& path, sqlite3* db, const std::string& what) {
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : SQLITE_ERROR;
    const std::string detail = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    const int primary = code & 0xFF;
    std::string advice;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
        advice = "another vtxflash is writing it and did not finish in " +
                 std::to_string(kBusyTimeoutMs / 1000) + " s; try again when it has ended";
    } else if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
        advice = "it is damaged or not a history database. Nothing in it was changed: move it "
                 "away (sqlite3's .recover may save its records) and the next update starts a "
                 "new history";
    } else if (primary == SQLITE_READONLY || primary == SQLITE_PERM || primary == SQLITE_CANTOPEN ||
               primary == SQLITE_AUTH) {
        advice = "check that the file and its directory are yours and writable, and not a link";
    } else if (primary == SQLITE_FULL || primary == SQLITE_IOERR) {
        advice = "make room on its file system or check the disk it is on";
    } else {
        advice = "check the file, or move it away and the next update starts a new history";
    }
    return Error{ErrorKind::File, sqlite3_system_errno(db),
                 what + " the history database " + path.string() + ": " + detail + "; " + advice};
}

// A prepared statement, finalized when it goes.
class Statement {
  public:
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) {
            stmt_ = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    [[nodiscard]] bool Ok() const { return stmt_ != nullptr; }
    Statement& Bind(int index, const std::string& text) {
        sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
        return *this;
    }
    Statement& Bind(int index, int64_t value) {
        sqlite3_bind_int64(stmt_, index, value);
        return *this;
    }
    void Reset() {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() { return sqlite3_step(stmt_); }
    [[nodiscard]] std::string Text(int column) const {
        const auto* text = sqlite3_column_text(stmt_, column);
        return text == nullptr
                   ? std::string()
                   : std::string(reinterpret_cast<const char*>(text),
                                 static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
    }
    [[nodiscard]] int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

// The one integer a query gives, its statement done with at once (a statement left open would
// hold a read transaction); nullopt when it cannot be read.
std::optional<int64_t> ReadInt(sqlite3* db, const char* sql) {
    Statement statement(db, sql);
    if (!statement.Ok() || statement.Step() != SQLITE_ROW) {
        return std::nullopt;
    }
    return statement.Int(0);
}

// A database of schema 0 is set up as a history only when it holds nothing: a new file, never
// another program's database.
std::expected<void, Error> EmptyDatabase(sqlite3* db, const std::filesystem::path& path) {
    const auto tables = ReadInt(db, "SELECT count(*) FROM sqlite_master");
    if (!tables) {
        return std::unexpected(StoreError(path, db, "cannot read"));
    }
    if (*tables != 0) {
        return std::unexpected(Error{ErrorKind::File, 0,
                                     path.string() +
                                         " is a database but not a history one; move it away, "
                                         "nothing in it was changed"});
    }
    return {};
}

std::string PlannedText(const std::vector<uint32_t>& planned) {
    std::string text;
    for (const uint32_t address : planned) {
        text += (text.empty() ? "" : ",") + std::to_string(address);
    }
    return text;
}

std::vector<uint32_t> ParsePlanned(const std::string& text) {
    std::vector<uint32_t> planned;
    const char* at = text.data();
    const char* end = text.data() + text.size();
    while (at < end) {
        uint32_t value = 0;
        const auto [next, error] = std::from_chars(at, end, value);
        if (error != std::errc()) {
            return {};
        }
        planned.push_back(value);
        at = next < end && *next == ',' ? next + 1 : next;
        if (next == end) {
            break;
        }
    }
    return planned;
}

std::string BaseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

UpdateRecord RowOf(const Statement& s) {
    UpdateRecord r;
    int c = 0;
    r.id = s.Text(c++);
    r.follows = s.Text(c++);
    r.device = s.Text(c++);
    r.deviceKey = s.Text(c++);
    r.tags.serial = s.Text(c++);
    r.tags.wwn = s.Text(c++);
    r.tags.path = s.Text(c++);
    r.tags.backingFile = s.Text(c++);
    r.tableCrc32 = s.Text(c++);
    r.targetTable = s.Text(c++);
    r.image = s.Text(c++);
    r.imageCrc32 = s.Text(c++);
    r.backup = s.Text(c++);
    ++c; // backup_name, derived from backup
    r.backupCrc32 = s.Text(c++);
    r.backupChunks = s.Text(c++);
    r.targetChunks = s.Text(c++);
    r.savedTable = s.Text(c++);
    r.large = s.Int(c++) != 0;
    r.started = s.Text(c++);
    r.ended = s.Text(c++);
    r.result = s.Text(c++);
    r.versionBefore = s.Text(c++);
    r.versionAfter = s.Text(c++);
    r.backupMixed = s.Int(c++) != 0;
    r.restoreBackup = s.Text(c++);
    r.open = s.Int(c++) != 0;
    r.followed = s.Int(c++) != 0;
    r.planned = ParsePlanned(s.Text(c++));
    r.marked = s.Int(c++) != 0;
    r.reached = static_cast<int>(s.Int(c++));
    r.reachedDone = s.Int(c++) != 0;
    r.forgotten = s.Text(c++);
    c += 2; // backup_chunk0, target_chunk0: derived from the digests
    r.chainVersionBefore = s.Text(c++);
    r.unverified = s.Int(c++) != 0;
    r.backupSha256 = s.Text(c++);
    r.tableCrc32After = s.Text(c++);
    return r;
}

void BindRow(Statement& s, const UpdateRecord& r) {
    int c = 1;
    s.Bind(c++, r.id);
    s.Bind(c++, r.follows);
    s.Bind(c++, r.device);
    s.Bind(c++, r.deviceKey);
    s.Bind(c++, r.tags.serial);
    s.Bind(c++, r.tags.wwn);
    s.Bind(c++, r.tags.path);
    s.Bind(c++, r.tags.backingFile);
    s.Bind(c++, r.tableCrc32);
    s.Bind(c++, r.targetTable);
    s.Bind(c++, r.image);
    s.Bind(c++, r.imageCrc32);
    s.Bind(c++, r.backup);
    s.Bind(c++, BaseName(r.backup));
    s.Bind(c++, r.backupCrc32);
    s.Bind(c++, r.backupChunks);
    s.Bind(c++, r.targetChunks);
    s.Bind(c++, r.savedTable);
    s.Bind(c++, int64_t{r.large});
    s.Bind(c++, r.started);
    s.Bind(c++, r.ended);
    s.Bind(c++, r.result);
    s.Bind(c++, r.versionBefore);
    s.Bind(c++, r.versionAfter);
    s.Bind(c++, int64_t{r.backupMixed});
    s.Bind(c++, r.restoreBackup);
    s.Bind(c++, int64_t{r.open});
    s.Bind(c++, int64_t{r.followed});
    s.Bind(c++, PlannedText(r.planned));
    s.Bind(c++, int64_t{r.marked});
    s.Bind(c++, int64_t{r.reached});
    s.Bind(c++, int64_t{r.reachedDone});
    s.Bind(c++, r.forgotten);
    // The first chunk's CRC-32 before and after, by which most open records are told from a flash.
    s.Bind(c++, r.backupChunks.substr(0, 8));
    s.Bind(c++, r.targetChunks.substr(0, 8));
    s.Bind(c++, r.chainVersionBefore);
    s.Bind(c++, int64_t{r.unverified});
    s.Bind(c++, r.backupSha256);
    s.Bind(c++, r.tableCrc32After);
}

std::string UtcText() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// A history another user could have written is never trusted: its records name the backups that
// restore writes to a bridge. The file (and its -wal and -shm beside it) must belong to the caller
// or to root and be writable by its owner alone.
std::expected<void, Error> TrustedFile(const std::filesystem::path& path, const struct stat& info) {
    const uid_t caller = ::geteuid();
    if ((info.st_uid != caller && info.st_uid != 0) || (info.st_mode & 022) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return std::unexpected(Error{
            ErrorKind::File, EPERM,
            "the history database " + path.string() + " belongs to user " +
                std::to_string(info.st_uid) + " with mode " + mode +
                ": another user may have written it, so nothing in it is trusted; check it, then " +
                ((info.st_uid != caller && info.st_uid != 0) ? "move it away"
                                                             : "make it yours alone (chmod go-w)") +
                "; nothing was changed"});
    }
    return {};
}

std::expected<void, Error> TrustedCompanions(const std::filesystem::path& path) {
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::filesystem::path companion = path.string() + suffix;
        struct stat info {};
        if (::lstat(companion.c_str(), &info) == 0) {
            if (!S_ISREG(info.st_mode)) {
                return std::unexpected(
                    Error{ErrorKind::File, EINVAL,
                          companion.string() + " is not a regular file; move it away"});
            }
            if (auto trusted = TrustedFile(companion, info); !trusted) {
                return trusted;
            }
        }
    }
    return {};
}

// Takes read rights from everyone but the owner, on the database and its -wal and -shm.
std::expected<void, Error> MakePrivate(const std::filesystem::path& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string file = path.string() + suffix;
        UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!fd) {
            if (errno == ENOENT && *suffix != '\0') {
                continue;
            }
            return std::unexpected(
                Error{ErrorKind::File, errno,
                      "cannot make " + file + " private: " + ErrnoText(errno) + "; chmod 0600 it"});
        }
        struct stat info {};
        if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            ::fchmod(fd.Get(), info.st_mode & 0700) != 0) {
            return std::unexpected(
                Error{ErrorKind::File, errno,
                      "cannot make " + file + " private: " + ErrnoText(errno) + "; chmod 0600 it"});
        }
    }
    return {};
}

// A file name as an SQLite URI path: what would end or change the path is percent-encoded.
std::string UriPath(const std::filesystem::path& path) {
    std::string uri = "file:";
    for (const char c : path.string()) {
        if (c == '%' || c == '?' || c == '#' || static_cast<unsigned char>(c) < 0x21 ||
            static_cast<unsigned char>(c) >= 0x7F) {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            uri += escaped;
        } else {
            uri += c;
        }
    }
    return uri;
}

// Makes the database file when it is missing, with the mode asked for whatever the umask, and
// refuses a link or anything but a regular file at the path, or one another user could have
// written. SQLite gives its -wal and -shm files the database file's mode.
std::expected<void, Error> PrepareFile(const std::filesystem::path& path, StoreAccess access,
                                       StoreVisibility visibility) {
    const mode_t mode = visibility == StoreVisibility::Private ? 0600 : 0644;
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode)) {
            return std::unexpected(Error{ErrorKind::File, ELOOP,
                                         "the history database " + path.string() +
                                             " is a symbolic link, which is never followed; "
                                             "remove the link"});
        }
        if (!S_ISREG(info.st_mode)) {
            return std::unexpected(Error{ErrorKind::File, EINVAL,
                                         "the history database " + path.string() +
                                             " is not a regular file; move it away"});
        }
        VTX_TRY_VOID(TrustedFile(path, info));
        if (access == StoreAccess::Snapshot) {
            return {}; // read without its companions, which it never has
        }
        if (access == StoreAccess::ReadWrite && visibility == StoreVisibility::Private &&
            info.st_uid == ::geteuid() && (info.st_mode & 044) != 0) {
            // Made readable by others by an earlier version: a history names backups and
            // holds tables, and a reader of its lock file could hold up its writer.
            VTX_TRY_VOID(MakePrivate(path));
        }
        return TrustedCompanions(path);
    }
    if (errno != ENOENT || access != StoreAccess::ReadWrite) {
        return std::unexpected(
            Error{ErrorKind::File, errno,
                  "cannot read the history database " + path.string() + ": " + ErrnoText(errno)});
    }
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        if (errno == EEXIST) {
            return PrepareFile(path, access, visibility); // another process made it just now
        }
        return std::unexpected(Error{ErrorKind::File, errno,
                                     "cannot create the history database " + path.string() + ": " +
                                         ErrnoText(errno) + "; check the directory's permissions"});
    }
    (void)::fchmod(fd.Get(), mode);
    return {};
}

} // namespace

HistoryStore::HistoryStore(HistoryStore&& other) noexcept
    : path_(std::move(other.path_)), db_(std::exchange(other.db_, nullptr)),
      depth_(std::exchange(other.depth_, 0)) {}

HistoryStore& HistoryStore::operator=(HistoryStore&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        path_ = std::move(other.path_);
        db_ = std::exchange(other.db_, nullptr);
        depth_ = std::exchange(other.depth_, 0);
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
    return store;
}

std::expected<void, Error> HistoryStore::Begin() {
    if (depth_++ > 0) {
        return {};
    }
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        depth_ = 0;
        return std::unexpected(StoreError(path_, db_, "cannot write"));
    }
    return {};
}

std::expected<void, Error> HistoryStore::Commit() {
    if (--depth_ > 0) {
        return {};
    }
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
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
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

namespace {

std::expected<void, Error> Run(sqlite3* db, const std::filesystem::path& path, Statement& s) {
    if (!s.Ok()) {
        return std::unexpected(StoreError(path, db, "cannot write"));
    }
    if (const int step = s.Step(); step != SQLITE_DONE && step != SQLITE_ROW) {
        return std::unexpected(StoreError(path, db, "cannot write"));
    }
    return {};
}

std::expected<std::vector<UpdateRecord>, Error> Rows(sqlite3* db, const std::filesystem::path& path,
                                                     Statement& s) {
    if (!s.Ok()) {
        return std::unexpected(StoreError(path, db, "cannot read"));
    }
    std::vector<UpdateRecord> rows;
    int step = 0;
    while ((step = s.Step()) == SQLITE_ROW) {
        rows.push_back(RowOf(s));
    }
    if (step != SQLITE_DONE) {
        return std::unexpected(StoreError(path, db, "cannot read"));
    }
    return rows;
}

std::string InsertSql() {
    return std::string("INSERT INTO records (") + kColumns +
           ") VALUES "
           "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
}

std::string SelectSql(const std::string& rest) {
    return std::string("SELECT ") + kColumns + " FROM records " + rest;
}

} // namespace

std::expected<void, Error> HistoryStore::Insert(const UpdateRecord& record) {
    return Exclusive([&]() -> std::expected<void, Error> {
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
            BindRow(insert, record);
            if (auto done = Run(db_, path_, insert); !done) {
                return done;
            }
            insert.Reset();
        }
        return {};
    });
}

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
            finish.Bind(1, UtcText())
                .Bind(2, end.result)
                .Bind(3, int64_t{end.open})
                .Bind(4, end.versionAfter)
                .Bind(5, end.tableCrc32After)
                .Bind(6, id);
        }
        VTX_TRY_VOID(Run(db_, path_, finish));
        if (end.open) {
            return {};
        }
        // The flash is whole again: the chain this update ended has nothing left to warn about,
        // so each record of it is closed. The digests served only while it might be mixed.
        std::string at = id;
        for (int guard = 0; !at.empty() && guard < 100000; ++guard) {
            Statement follows(db_, "SELECT follows FROM records WHERE id = ?");
            if (!follows.Ok()) {
                return std::unexpected(StoreError(path_, db_, "cannot read"));
            }
            follows.Bind(1, at);
            const std::string next = follows.Step() == SQLITE_ROW ? follows.Text(0) : "";
            Statement change(db_, chain == ChainEnd::Remove
                                      ? "DELETE FROM records WHERE id = ?"
                                      : "UPDATE records SET backup_chunks = '', "
                                        "target_chunks = '', open = 0 WHERE id = ?");
            if (change.Ok()) {
                change.Bind(1, at);
            }
            VTX_TRY_VOID(Run(db_, path_, change));
            at = next == at ? "" : next;
        }
        return {};
    });
}

std::expected<bool, Error> HistoryStore::Forget(const std::string& id) {
    bool found = false;
    auto done = Exclusive([&]() -> std::expected<void, Error> {
        Statement forget(db_, "UPDATE records SET open = 0, forgotten = ? WHERE id = ?");
        if (forget.Ok()) {
            forget.Bind(1, UtcText()).Bind(2, id);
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

std::expected<std::vector<UpdateRecord>, Error> HistoryStore::OpenHeads() const {
    std::string columns = kColumns;
    for (const auto& [column, light] : {std::pair{"target_table,", "'',"},
                                        {"saved_table,", "'',"},
                                        {", backup_sha256", ", ''"},
                                        {", table_crc32_after", ", ''"},
                                        {"backup_chunks,", "backup_chunk0,"},
                                        {"target_chunks,", "target_chunk0,"}}) {
        columns.replace(columns.find(column), std::string(column).size(), light);
    }
    Statement s(db_, ("SELECT " + columns +
                      " FROM records WHERE open = 1 AND followed = 0 ORDER BY seq DESC")
                         .c_str());
    auto rows = Rows(db_, path_, s);
    if (rows) {
        for (auto& row : *rows) {
            row.partial = true;
        }
    }
    return rows;
}

std::expected<std::optional<UpdateRecord>, Error> HistoryStore::ById(const std::string& id) const {
    Statement s(db_, SelectSql("WHERE id = ?").c_str());
    if (s.Ok()) {
        s.Bind(1, id);
    }
    auto rows = Rows(db_, path_, s);
    if (!rows) {
        return std::unexpected(rows.error());
    }
    if (rows->empty()) {
        return std::optional<UpdateRecord>();
    }
    return std::optional<UpdateRecord>(std::move(rows->front()));
}

std::expected<std::vector<UpdateRecord>, Error>
HistoryStore::List(const HistoryFilter& filter) const {
    // Every filter is a bound value; the text of the query depends only on which are given.
    std::string where;
    std::vector<std::string> values;
    const auto add = [&](const char* clause, std::initializer_list<std::string> bound) {
        where += where.empty() ? "WHERE " : " AND ";
        where += clause;
        values.insert(values.end(), bound);
    };
    if (!filter.bridge.empty()) {
        add("(serial = ? OR wwn = ? OR substr(table_crc32, 1, length(?)) = ? OR "
            "substr(table_crc32_after, 1, length(?)) = ?)",
            {filter.bridge, filter.bridge, filter.bridge, filter.bridge, filter.bridge,
             filter.bridge});
    }
    if (!filter.node.empty()) {
        add("device = ?", {filter.node});
    }
    if (filter.result == "open") {
        add("open = 1", {});
    } else if (!filter.result.empty()) {
        add("result = ?", {filter.result});
    }
    if (!filter.since.empty()) {
        add("started >= ?", {filter.since});
    }
    std::string sql = SelectSql(where + " ORDER BY seq DESC");
    if (filter.limit > 0) {
        sql += " LIMIT " + std::to_string(filter.limit);
    }
    Statement s(db_, sql.c_str());
    if (s.Ok()) {
        for (size_t i = 0; i < values.size(); ++i) {
            s.Bind(static_cast<int>(i + 1), values[i]);
        }
    }
    return Rows(db_, path_, s);
}

std::expected<std::vector<UpdateRecord>, Error>
HistoryStore::WithBackupNamed(const std::string& name) const {
    Statement s(db_, SelectSql("WHERE backup_name = ? ORDER BY seq DESC").c_str());
    if (s.Ok()) {
        s.Bind(1, name);
    }
    return Rows(db_, path_, s);
}

std::expected<std::vector<UpdateRecord>, Error>
HistoryStore::BackupsForTable(const std::string& tableCrc32, const std::string& tableHex,
                              size_t limit) const {
    Statement s(db_, SelectSql("WHERE (table_crc32 = ? OR target_table = ?) AND open = 0 AND "
                               "(restore_backup <> '' OR (backup <> '' AND backup_mixed = 0)) "
                               "ORDER BY seq DESC LIMIT ?")
                         .c_str());
    if (s.Ok()) {
        s.Bind(1, tableCrc32).Bind(2, tableHex).Bind(3, static_cast<int64_t>(limit));
    }
    return Rows(db_, path_, s);
}

std::expected<void, Error> HistoryStore::SnapshotTo(const std::filesystem::path& path) const {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path temporary =
        path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) +
                              "-" + std::to_string(counter++));
    const auto failed = [&](const std::string& what, sqlite3* db) {
        Error error = db != nullptr
                          ? StoreError(path, db, "cannot write a snapshot of")
                          : Error{ErrorKind::File, errno,
                                  "cannot " + what + " " + path.string() + ": " + ErrnoText(errno)};
        (void)::unlink(temporary.c_str());
        return std::unexpected(std::move(error));
    };
    (void)::unlink(temporary.c_str()); // a name this process alone uses
    {
        Statement into(db_, "VACUUM INTO ?");
        if (!into.Ok()) {
            return failed("", db_);
        }
        into.Bind(1, temporary.string());
        if (into.Step() != SQLITE_DONE) {
            return failed("", db_);
        }
    }
    {
        sqlite3* raw = nullptr;
        const int opened = sqlite3_open_v2(temporary.c_str(), &raw,
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
        const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
        if (opened != SQLITE_OK ||
            sqlite3_exec(raw,
                         "PRAGMA journal_mode=DELETE; BEGIN; DELETE FROM records WHERE open = 0; "
                         "UPDATE records SET planned = '', marked = 0, reached = -1, "
                         "reached_done = 0; COMMIT; VACUUM;",
                         nullptr, nullptr, nullptr) != SQLITE_OK) {
            return failed("", raw);
        }
    }
    UniqueFd fd(::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fchmod(fd.Get(), 0644) != 0 || ::fsync(fd.Get()) != 0) {
        return failed("write", nullptr);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return failed("replace", nullptr);
    }
    return {};
}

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
