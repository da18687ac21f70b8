// SQLite's errors worded for a user, and the steps of a statement.
#include "store/store_detail.hpp"

namespace vtx::store_detail {

// Both the code and the message are the connection's latest, so call this before anything else
// uses db. A null db is reported as out of memory and gets the general advice at the end.
Error StoreError(const std::filesystem::path& path, sqlite3* db, const std::string& what) {
    const int code = db != nullptr ? sqlite3_extended_errcode(db) : SQLITE_ERROR;
    const std::string detail = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    // The low byte of an extended code is its primary code: SQLITE_BUSY_SNAPSHOT, 517, gives 5,
    // SQLITE_BUSY, so each variant gets its family's advice.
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

std::optional<int64_t> ReadInt(sqlite3* db, const char* sql) {
    Statement statement(db, sql);
    // A query that gives no row ends in nullopt just as a failed one does; rows after the first
    // are never stepped to.
    if (!statement.Ok() || statement.Step() != SQLITE_ROW) {
        return std::nullopt;
    }
    // An SQL NULL reads as 0 here, not as nullopt.
    return statement.Int(0);
}

// Steps once and does not reset: a caller that runs s again, as KeepShared does for each value,
// must call Reset in between.
std::expected<void, Error> Run(sqlite3* db, const std::filesystem::path& path, Statement& s) {
    if (!s.Ok()) {
        return std::unexpected(StoreError(path, db, "cannot write"));
    }
    // A row counts as success too, and s is left standing on it.
    if (const int step = s.Step(); step != SQLITE_DONE && step != SQLITE_ROW) {
        return std::unexpected(StoreError(path, db, "cannot write"));
    }
    return {};
}

} // namespace vtx::store_detail
