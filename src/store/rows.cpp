// A record as a row of the records table, and back.
#include "store/store_detail.hpp"

#include <charconv>
#include <ctime>

namespace vtx::store_detail {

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

std::expected<void, Error> EachRow(sqlite3* db, const std::filesystem::path& path, Statement& s,
                                   const std::function<bool(const UpdateRecord&)>& visit) {
    if (!s.Ok()) {
        return std::unexpected(StoreError(path, db, "cannot read"));
    }
    int step = 0;
    while ((step = s.Step()) == SQLITE_ROW) {
        if (!visit(RowOf(s))) {
            return {};
        }
    }
    if (step != SQLITE_DONE) {
        return std::unexpected(StoreError(path, db, "cannot read"));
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

} // namespace vtx::store_detail
