// The history's schema: its columns, the migrations from each earlier version, and the check
// that a new file is empty.
#include "store/store_detail.hpp"

#include "base/try.hpp"

#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace vtx::store_detail {

// The open heads' index covers every column OpenHeads reads: a line may leave many open, and
// their rows then come from the index's own few pages instead of a seek each. A schema that adds
// such a column makes it again: its columns are the ones before and the new ones.
#define VTX_HEADS_1                                                                                \
    "seq, open, followed, id, follows, device, device_key, serial, wwn, id_path, backing_file, "   \
    "table_crc32, image, image_crc32, backup, backup_name, backup_crc32, large, started, ended, "  \
    "result, version_before, version_after, backup_mixed, restore_backup, planned, marked, "       \
    "reached, reached_done, forgotten, backup_chunk0, target_chunk0"
#define VTX_HEADS_2 VTX_HEADS_1 ", chain_version_before"
#define VTX_HEADS_3 VTX_HEADS_2 ", unverified"
#define VTX_HEADS_6 VTX_HEADS_3 ", restore_is_backup, backup_dir_id, id_path_id, image_id"
#define VTX_HEADS_7                                                                                \
    VTX_HEADS_6 ", device_id, device_key_id, backup_file, backup_stem_id, backup_time"
#define VTX_HEADS_INDEX(columns)                                                                   \
    "CREATE INDEX records_heads ON records(" columns ") WHERE open = 1 AND followed = 0;"

const char* const kColumns =
    "id, follows, device, device_key, serial, wwn, id_path, backing_file, table_crc32, "
    "target_table, image, image_crc32, backup, backup_name, backup_crc32, backup_chunks, "
    "target_chunks, saved_table, large, started, ended, result, version_before, version_after, "
    "backup_mixed, restore_backup, open, followed, planned, marked, reached, reached_done, "
    "forgotten, backup_chunk0, target_chunk0, chain_version_before, unverified, backup_sha256, "
    "table_crc32_after, restore_is_backup, backup_dir, backup_stem, backup_time, backup_key";

// Each step brings the schema from its index to the next version, in one transaction.
const char* const kMigrations[kHistorySchemaVersion] = {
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
    VTX_HEADS_INDEX(
        VTX_HEADS_1) "CREATE INDEX records_serial ON records(serial) WHERE serial <> '';"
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
    "DROP INDEX records_heads;" VTX_HEADS_INDEX(VTX_HEADS_2),
    // 2 -> 3
    // Whether the update wrote without reading back: its sectors may then hold anything an erase
    // and some of the writes leave. Rows of the earlier schema read back what they wrote, or
    // were recorded as if they had.
    "ALTER TABLE records ADD COLUMN unverified INTEGER NOT NULL DEFAULT 0;"
    "DROP INDEX records_heads;" VTX_HEADS_INDEX(VTX_HEADS_3),
    // 3 -> 4
    // The backup's SHA-256, which a forged file of the same CRC-32 cannot match. Rows of the
    // earlier schema have none: their backups are checked by CRC-32 as before. The open heads
    // never need it, so their index stays as it is.
    "ALTER TABLE records ADD COLUMN backup_sha256 TEXT NOT NULL DEFAULT '';"
    // And the table the bridge held when the update ended, by which `history --bridge` finds a
    // run that wrote a saved table back over an erased one.
    "ALTER TABLE records ADD COLUMN table_crc32_after TEXT NOT NULL DEFAULT '';"
    "CREATE INDEX records_table_after ON records(table_crc32_after) WHERE table_crc32_after <> '';",
    // 4 -> 5
    // The configuration tables (128 bytes each, as hexadecimal text) are kept once each: a line's
    // bridges have few tables among them, and two copies in every row (with an index on one)
    // were most of a closed record. A new row names its tables by number. The rows of the
    // schema before keep their text, read as before (a migration that rewrote them would hold
    // the first command after an upgrade for many seconds on a year of records); they go as
    // they are pruned.
    "CREATE TABLE tables (id INTEGER PRIMARY KEY, hex TEXT NOT NULL UNIQUE);"
    "ALTER TABLE records ADD COLUMN target_table_id INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE records ADD COLUMN saved_table_id INTEGER NOT NULL DEFAULT 0;"
    "CREATE INDEX records_target_table_id ON records(target_table_id) WHERE target_table_id <> 0;",
    // 5 -> 6
    // The rest of a closed record, smaller. The texts a line repeats in every row (the port's
    // ID_PATH, the image's path, the backups' directory) are kept once each in texts and named by
    // number. The restore point, which is mostly the record's own backup, is then a flag. The
    // digests, the image's and backup's CRC-32 and the planned sectors are bytes (BLOB), not
    // hexadecimal and decimal text. Rows of the schema before keep their text, read as before.
    "CREATE TABLE texts (id INTEGER PRIMARY KEY, text TEXT NOT NULL UNIQUE);"
    "ALTER TABLE records ADD COLUMN restore_is_backup INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE records ADD COLUMN backup_dir_id INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE records ADD COLUMN id_path_id INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE records ADD COLUMN image_id INTEGER NOT NULL DEFAULT 0;"
    "DROP INDEX records_heads;" VTX_HEADS_INDEX(VTX_HEADS_6)
    // A new row's table is named by number: the index on the old text keeps only old rows.
    "DROP INDEX records_target_table;"
    "CREATE INDEX records_target_table ON records(target_table) WHERE target_table <> '';",
    // 6 -> 7
    // Smaller still. The node and its identity, repeated by every bridge at a port, are kept in
    // texts too. So is a backup's name, which the bridges of a batch share but for its time: the
    // name with its time as "*" goes in texts (backup_stem), the time in backup_time; a name
    // without a time stays whole in backup_file. Either is found by a 64-bit hash of the name
    // (backup_key), an index a third the size of one on the name; the old index keeps the old
    // rows' names. Times and versions are bytes, and the planned sectors runs of even steps (see
    // rows.cpp). Rows of the schema before keep what they hold, read as before.
    // The indexes no query could use go: a partial index serves only a query that names its
    // condition, and the bridge's filter and the restore's search by table are scans (the latter
    // newest first, to its limit, which a line's one table would make a sort of every record).
    "DROP INDEX records_serial;"
    "DROP INDEX records_wwn;"
    "DROP INDEX records_table;"
    "DROP INDEX records_target_table;"
    "DROP INDEX records_target_table_id;"
    "DROP INDEX records_table_after;"
    "ALTER TABLE records ADD COLUMN device_id INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE records ADD COLUMN device_key_id INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE records ADD COLUMN backup_file TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE records ADD COLUMN backup_stem_id INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE records ADD COLUMN backup_time BLOB NOT NULL DEFAULT x'';"
    "ALTER TABLE records ADD COLUMN backup_key INTEGER NOT NULL DEFAULT 0;"
    "DROP INDEX records_node;"
    "CREATE INDEX records_node ON records(device) WHERE device <> '';"
    "CREATE INDEX records_node_id ON records(device_id) WHERE device_id <> 0;"
    "CREATE INDEX records_backup_key ON records(backup_key) WHERE backup_key <> 0;"
    "DROP INDEX records_heads;" VTX_HEADS_INDEX(VTX_HEADS_7),
};
static_assert(std::size(kMigrations) == kHistorySchemaVersion);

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

namespace {

// The columns of kColumns, one by one.
std::vector<std::string> ColumnNames() {
    std::vector<std::string> names;
    std::string_view all = kColumns;
    while (!all.empty()) {
        const auto comma = all.find(',');
        std::string_view name = all.substr(0, comma);
        while (name.starts_with(' ')) {
            name.remove_prefix(1);
        }
        names.emplace_back(name);
        all = comma == std::string_view::npos ? std::string_view() : all.substr(comma + 1);
    }
    return names;
}

// How a column of kColumns is kept: in its own column, as the number of its text in tables or
// in texts (with its own column as the text of the schema before), or only as that number; the
// backup's name in backup_file (backup_name in rows of the schema before); its hash only written,
// never read.
enum class Kept : uint8_t { Itself, AsTable, AsText, OnlyAsText, BackupName, WrittenOnly };

Kept KeptAs(const std::string& column) {
    if (column == "target_table" || column == "saved_table") {
        return Kept::AsTable;
    }
    if (column == "id_path" || column == "image" || column == "device" || column == "device_key") {
        return Kept::AsText;
    }
    if (column == "backup_name") {
        return Kept::BackupName;
    }
    if (column == "backup_key") {
        return Kept::WrittenOnly;
    }
    return column == "backup_dir" || column == "backup_stem" ? Kept::OnlyAsText : Kept::Itself;
}

} // namespace

std::string InsertSql() {
    // A table or a repeated text is stored by its number (KeepShared put it there); its text is
    // bound where the other columns are, so BindRow keeps kColumns' order.
    std::string columns;
    std::string values;
    for (const auto& column : ColumnNames()) {
        const Kept kept = KeptAs(column);
        const bool itself = kept == Kept::Itself || kept == Kept::WrittenOnly;
        columns += (columns.empty() ? "" : ", ") +
                   (kept == Kept::BackupName ? "backup_file" : column + (itself ? "" : "_id"));
        values += values.empty() ? "" : ",";
        values += itself || kept == Kept::BackupName ? "?"
                  : kept == Kept::AsTable ? "COALESCE((SELECT id FROM tables WHERE hex = ?), 0)"
                                          : "COALESCE((SELECT id FROM texts WHERE text = ?), 0)";
    }
    return "INSERT INTO records (" + columns + ") VALUES (" + values + ")";
}

std::string SelectColumns(Tables tables) {
    std::string columns;
    for (const auto& column : ColumnNames()) {
        if (KeptAs(column) == Kept::WrittenOnly) {
            continue; // the last column: RowOf's positions are the others'
        }
        columns += columns.empty() ? "" : ", ";
        const std::string number = "records." + column + "_id";
        switch (KeptAs(column)) {
        case Kept::WrittenOnly:
            break;
        case Kept::BackupName:
            columns += "records.backup_name || records.backup_file"; // one of them is empty
            break;
        case Kept::Itself:
            columns += column;
            break;
        case Kept::AsTable:
            columns += tables == Tables::Without
                           ? std::string("''")
                           : "COALESCE((SELECT hex FROM tables WHERE tables.id = " + number +
                                 "), records." + column + ")";
            break;
        case Kept::AsText:
            columns += "COALESCE((SELECT text FROM texts WHERE texts.id = " + number +
                       "), records." + column + ")";
            break;
        case Kept::OnlyAsText:
            columns += "COALESCE((SELECT text FROM texts WHERE texts.id = " + number + "), '')";
            break;
        }
    }
    return columns;
}

std::string SelectSql(const std::string& rest) {
    return "SELECT " + SelectColumns(Tables::With) + " FROM records " + rest;
}

std::expected<void, Error> KeepShared(sqlite3* db, const std::filesystem::path& path,
                                      const UpdateRecord& record) {
    const auto keep = [&](const char* sql,
                          std::initializer_list<std::string> values) -> std::expected<void, Error> {
        Statement insert(db, sql);
        for (const std::string& value : values) {
            if (value.empty()) {
                continue;
            }
            if (insert.Ok()) {
                insert.Bind(1, value);
            }
            VTX_TRY_VOID(Run(db, path, insert));
            insert.Reset();
        }
        return {};
    };
    const BackupParts backup = SplitBackup(record.backup);
    VTX_TRY_VOID(keep("INSERT OR IGNORE INTO tables (hex) VALUES (?)",
                      {record.targetTable, record.savedTable}));
    return keep("INSERT OR IGNORE INTO texts (text) VALUES (?)",
                {record.tags.path, record.image, backup.directory,
                 backup.directory.empty() ? std::string() : backup.stem, record.device,
                 record.deviceKey});
}

std::expected<void, Error> DropUnnamed(sqlite3* db, const std::filesystem::path& path) {
    Statement tables(db, "DELETE FROM tables WHERE id NOT IN (SELECT target_table_id FROM records "
                         "UNION SELECT saved_table_id FROM records)");
    VTX_TRY_VOID(Run(db, path, tables));
    Statement texts(db, "DELETE FROM texts WHERE id NOT IN (SELECT id_path_id FROM records UNION "
                        "SELECT image_id FROM records UNION SELECT backup_dir_id FROM records "
                        "UNION SELECT device_id FROM records UNION SELECT device_key_id FROM "
                        "records UNION SELECT backup_stem_id FROM records)");
    return Run(db, path, texts);
}

} // namespace vtx::store_detail
