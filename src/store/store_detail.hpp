// The parts of the history database under HistoryStore: a prepared statement and its errors,
// the schema and its migrations, the mapping of a record to a row, and the file's checks. Only
// the store's own files include it.
#pragma once

#include "base/error.hpp"
#include "store/history_store.hpp"
#include "store/record.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace vtx::store_detail {

// How long a write waits for another process's transaction before it gives up.
inline constexpr int kBusyTimeoutMs = 15000;

// What failed on the database at path, with what SQLite said and what to do.
[[nodiscard]] Error StoreError(const std::filesystem::path& path, sqlite3* db,
                               const std::string& what);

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
    // No bytes are an empty blob, never NULL.
    Statement& BindBlob(int index, const std::vector<uint8_t>& bytes) {
        if (bytes.empty()) {
            sqlite3_bind_zeroblob(stmt_, index, 0);
        } else {
            sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()),
                              SQLITE_TRANSIENT);
        }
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
    [[nodiscard]] bool IsBlob(int column) const {
        return sqlite3_column_type(stmt_, column) == SQLITE_BLOB;
    }
    [[nodiscard]] std::vector<uint8_t> Blob(int column) const {
        const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, column));
        return bytes == nullptr
                   ? std::vector<uint8_t>()
                   : std::vector<uint8_t>(bytes, bytes + sqlite3_column_bytes(stmt_, column));
    }

  private:
    sqlite3_stmt* stmt_ = nullptr;
};

// The one integer a query gives, its statement done with at once (a statement left open would
// hold a read transaction); nullopt when it cannot be read.
[[nodiscard]] std::optional<int64_t> ReadInt(sqlite3* db, const char* sql);
// Steps a statement that writes; an error (a statement that could not be prepared included)
// names the database.
[[nodiscard]] std::expected<void, Error> Run(sqlite3* db, const std::filesystem::path& path,
                                             Statement& s);
// Every row a statement gives, as records.
[[nodiscard]] std::expected<std::vector<UpdateRecord>, Error>
Rows(sqlite3* db, const std::filesystem::path& path, Statement& s);
// The same one row at a time, none held: visit returns false to stop.
[[nodiscard]] std::expected<void, Error>
EachRow(sqlite3* db, const std::filesystem::path& path, Statement& s,
        const std::function<bool(const UpdateRecord&)>& visit);

// The schema: the records' columns in the order RowOf and BindRow use, and the migration that
// reaches each version (kMigrations[v] goes from v to v + 1).
extern const char* const kColumns;
extern const char* const kMigrations[kHistorySchemaVersion];
// A database of schema 0 is set up as a history only when it holds nothing: a new file, never
// another program's database.
[[nodiscard]] std::expected<void, Error> EmptyDatabase(sqlite3* db,
                                                       const std::filesystem::path& path);
[[nodiscard]] std::string InsertSql();
// The columns a read selects, in kColumns' order; a row's tables are read from tables, or left
// out (empty) where a query needs none.
enum class Tables : uint8_t { With, Without };
[[nodiscard]] std::string SelectColumns(Tables tables);
[[nodiscard]] std::string SelectSql(const std::string& rest);
// Puts the record's tables into tables and its repeated texts into texts (each once), before the
// row that names them.
[[nodiscard]] std::expected<void, Error> KeepShared(sqlite3* db, const std::filesystem::path& path,
                                                    const UpdateRecord& record);
// Removes the tables and texts no record names any more.
[[nodiscard]] std::expected<void, Error> DropUnnamed(sqlite3* db,
                                                     const std::filesystem::path& path);
// A backup's path as its row keeps it: the directory (with its last slash), kept once in texts,
// and the file's name; no directory for a path without one, kept whole. A name with a time in
// it as the tool writes one ("20261218T101500Z") is also its stem, the name with that time as
// "*", and the time's bytes (TimeBytes); a name without one, or with a "*", has no stem.
struct BackupParts {
    std::string directory;
    std::string name;
    std::string stem;
    std::vector<uint8_t> time;
};
[[nodiscard]] BackupParts SplitBackup(const std::string& path);

// A record from the row a statement stands on (its columns as kColumns), and the other way.
[[nodiscard]] UpdateRecord RowOf(const Statement& s);
void BindRow(Statement& s, const UpdateRecord& r);

// How a row keeps its values. Lowercase hexadecimal of whole bytes (CRCs, digests, versions) is
// kept as the bytes; a time as the tool writes it ("2026-12-18T10:00:00Z") as its seconds in
// 5 bytes, most significant first, which sort as the times do. Anything else stays the text it
// is, and so do the rows of earlier schemas: what is read is what was written.
void BindHex(Statement& s, int column, const std::string& text);
[[nodiscard]] std::string ReadHex(const Statement& s, int column);
void BindTime(Statement& s, int column, const std::string& text);
[[nodiscard]] std::string ReadTime(const Statement& s, int column);
[[nodiscard]] std::optional<std::vector<uint8_t>> TimeBytes(const std::string& text);
// A UTC time a filter or a prune compares the rows with, given as "2026-12-18" or
// "2026-12-18T10:00:00Z": as the bytes a row keeps a time in (a row of text is compared with the
// text itself); a usage error for anything else.
[[nodiscard]] std::expected<std::vector<uint8_t>, Error> ComparedTime(const std::string& text);
// The planned sectors as text and back (see rows.cpp).
[[nodiscard]] std::string PlannedText(const std::vector<uint32_t>& planned);
[[nodiscard]] std::vector<uint32_t> ParsePlanned(const std::string& text);
// The key by which a backup's name is found: a 64-bit hash of it, 0 for no name.
[[nodiscard]] int64_t BackupKey(const std::string& name);

// Makes the database file when it is missing, with the mode asked for whatever the umask, and
// refuses a link or anything but a regular file at the path, or one another user could have
// written. SQLite gives its -wal and -shm files the database file's mode.
[[nodiscard]] std::expected<void, Error>
PrepareFile(const std::filesystem::path& path, StoreAccess access, StoreVisibility visibility);
// A file name as an SQLite URI path: what would end or change the path is percent-encoded.
[[nodiscard]] std::string UriPath(const std::filesystem::path& path);

} // namespace vtx::store_detail
