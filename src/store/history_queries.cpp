// The history's reads: the open heads, a record by id, the filtered listing (whole or one record
// at a time), and the records a restore looks for.
#include "store/history_store.hpp"
#include "store/store_detail.hpp"

#include "base/try.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vtx {

using namespace store_detail;

std::expected<std::vector<RecordHead>, Error> HistoryStore::OpenHeads() const {
    std::string columns = SelectColumns(Tables::Without);
    for (const auto& [column, light] : {std::pair{", backup_sha256", ", ''"},
                                        {", table_crc32_after", ", ''"},
                                        {"backup_chunks,", "backup_chunk0,"},
                                        {"target_chunks,", "target_chunk0,"}}) {
        columns.replace(columns.find(column), std::string(column).size(), light);
    }
    Statement s(db_, ("SELECT " + columns +
                      " FROM records WHERE open = 1 AND followed = 0 ORDER BY seq DESC")
                         .c_str());
    std::vector<RecordHead> heads;
    VTX_TRY_VOID(EachRow(db_, path_, s, [&heads](const UpdateRecord& row) {
        // The chunk0 columns hold one CRC-32 each, or nothing.
        const auto first = [](const std::vector<uint32_t>& crcs) {
            return crcs.size() == 1 ? std::optional(crcs.front()) : std::nullopt;
        };
        RecordHead head{.record = row,
                        .backupChunk0 = first(row.backupChunks),
                        .targetChunk0 = first(row.targetChunks)};
        head.record.backupChunks.clear();
        head.record.targetChunks.clear();
        heads.push_back(std::move(head));
        return true;
    }));
    return heads;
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
    std::vector<UpdateRecord> records;
    VTX_TRY_VOID(Each(filter, [&records](const UpdateRecord& record) {
        records.push_back(record);
        return true;
    }));
    return records;
}

std::expected<void, Error>
HistoryStore::Each(const HistoryFilter& filter,
                   const std::function<bool(const UpdateRecord&)>& visit) const {
    // Every filter is a bound value; the text of the query depends only on which are given.
    using Value = std::variant<std::string, std::vector<uint8_t>>;
    std::string where;
    std::vector<Value> values;
    const auto add = [&](const char* clause, std::initializer_list<Value> bound) {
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
        // The node's text in a row of an earlier schema, its number in texts in a newer one.
        add("((device = ? AND device <> '') OR (device_id = (SELECT id FROM texts WHERE text = ?) "
            "AND device_id <> 0))",
            {filter.node, filter.node});
    }
    if (filter.result == "open") {
        add("open = 1", {});
    } else if (!filter.result.empty()) {
        add("result = ?", {filter.result});
    }
    if (!filter.since.empty()) {
        // A time kept as text sorts before every one kept as bytes (x'' is the least blob).
        add("((started >= ? AND started < x'') OR started >= ?)",
            {filter.since, VTX_TRY(ComparedTime(filter.since))});
    }
    std::string sql = SelectSql(where + " ORDER BY seq DESC");
    if (filter.limit > 0) {
        sql += " LIMIT " + std::to_string(filter.limit);
    }
    Statement s(db_, sql.c_str());
    if (s.Ok()) {
        for (size_t i = 0; i < values.size(); ++i) {
            const int index = static_cast<int>(i + 1);
            std::visit(
                [&](const auto& value) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
                        s.Bind(index, value);
                    } else {
                        s.BindBlob(index, value);
                    }
                },
                values[i]);
        }
    }
    return EachRow(db_, path_, s, visit);
}

std::expected<std::vector<UpdateRecord>, Error>
HistoryStore::WithBackupNamed(const std::string& name) const {
    // A newer row by the key of its name, one of an earlier schema by the name itself; each
    // condition names its index's. Names that share a key are told apart by the name.
    Statement s(db_, SelectSql("WHERE (backup_key = ?1 AND backup_key <> 0) "
                               "OR (backup_name = ?2 AND backup_name <> '') ORDER BY seq DESC")
                         .c_str());
    if (s.Ok()) {
        s.Bind(1, BackupKey(name)).Bind(2, name);
    }
    auto rows = VTX_TRY(Rows(db_, path_, s));
    std::erase_if(rows, [&name](const UpdateRecord& r) {
        return !r.backup.empty() && r.backup.substr(r.backup.rfind('/') + 1) != name;
    });
    return rows;
}

std::expected<std::string, Error> HistoryStore::OpenHeadsSummary() const {
    // hex() reads a time kept as text and one kept as bytes alike.
    Statement s(db_, "SELECT coalesce(group_concat(head, ','), '') FROM (SELECT id || ':' || "
                     "hex(ended) || ':' || result AS head FROM records "
                     "WHERE open = 1 AND followed = 0 ORDER BY id)");
    if (!s.Ok() || s.Step() != SQLITE_ROW) {
        return std::unexpected(StoreError(path_, db_, "cannot read"));
    }
    return s.Text(0);
}

std::expected<std::vector<UpdateRecord>, Error>
HistoryStore::BackupsForTable(const std::string& tableCrc32, const std::string& tableHex,
                              size_t limit) const {
    Statement s(
        db_,
        SelectSql(
            // A record of the schema before keeps its table as text; a newer one by its number.
            "WHERE (table_crc32 = ?1 OR (target_table = ?2 AND target_table <> '') OR "
            "target_table_id = (SELECT id FROM tables WHERE hex = ?2)) "
            "AND open = 0 AND "
            "(restore_backup <> '' OR restore_is_backup = 1 OR "
            "((backup_name <> '' OR backup_file <> '' OR backup_stem_id <> 0) AND "
            "backup_mixed = 0)) "
            "ORDER BY seq DESC LIMIT ?3")
            .c_str());
    if (s.Ok()) {
        s.Bind(1, tableCrc32).Bind(2, tableHex).Bind(3, static_cast<int64_t>(limit));
    }
    return Rows(db_, path_, s);
}

} // namespace vtx
