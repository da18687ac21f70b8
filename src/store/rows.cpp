// A record as a row of the records table, and back.
#include "store/store_detail.hpp"

#include "base/hex.hpp"

#include <charconv>
#include <ctime>
#include <optional>

namespace vtx::store_detail {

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

BackupParts SplitBackup(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) {
        return {.directory = "", .name = path};
    }
    return {.directory = path.substr(0, slash + 1), .name = path.substr(slash + 1)};
}

namespace {

// Lowercase hexadecimal text of whole bytes is kept as those bytes: what is read back is the
// same text. Anything else (empty, odd, uppercase) is kept as the text it is.
void BindHex(Statement& s, int column, const std::string& text) {
    if (const auto bytes = HexBytes(text); bytes && !bytes->empty()) {
        s.BindBlob(column, *bytes);
    } else {
        s.Bind(column, text);
    }
}

std::string ReadHex(const Statement& s, int column) {
    return s.IsBlob(column) ? HexText(s.Blob(column)) : s.Text(column);
}

// The planned sectors' addresses as 4 bytes each, most significant first; the schema before kept
// them as decimal text with commas.
void BindPlanned(Statement& s, int column, const std::vector<uint32_t>& planned) {
    if (planned.empty()) {
        s.Bind(column, std::string());
        return;
    }
    std::vector<uint8_t> bytes;
    bytes.reserve(planned.size() * 4);
    for (const uint32_t address : planned) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            bytes.push_back(static_cast<uint8_t>(address >> shift));
        }
    }
    s.BindBlob(column, bytes);
}

std::vector<uint32_t> ReadPlanned(const Statement& s, int column) {
    if (!s.IsBlob(column)) {
        return ParsePlanned(s.Text(column));
    }
    const auto bytes = s.Blob(column);
    std::vector<uint32_t> planned;
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        planned.push_back(uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 |
                          uint32_t{bytes[at + 2]} << 8 | uint32_t{bytes[at + 3]});
    }
    return planned;
}

} // namespace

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
    r.imageCrc32 = ReadHex(s, c++);
    r.backup = s.Text(c++);
    const std::string backupName = s.Text(c++);
    r.backupCrc32 = ReadHex(s, c++);
    r.backupChunks = ReadHex(s, c++);
    r.targetChunks = ReadHex(s, c++);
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
    r.planned = ReadPlanned(s, c++);
    r.marked = s.Int(c++) != 0;
    r.reached = static_cast<int>(s.Int(c++));
    r.reachedDone = s.Int(c++) != 0;
    r.forgotten = s.Text(c++);
    c += 2; // backup_chunk0, target_chunk0: derived from the digests
    r.chainVersionBefore = s.Text(c++);
    r.unverified = s.Int(c++) != 0;
    r.backupSha256 = ReadHex(s, c++);
    r.tableCrc32After = s.Text(c++);
    const bool restoreIsBackup = s.Int(c++) != 0;
    const std::string backupDirectory = s.Text(c++);
    if (r.backup.empty() && !backupDirectory.empty()) {
        r.backup = backupDirectory + backupName;
    }
    if (restoreIsBackup) {
        r.restoreBackup = r.backup;
    }
    return r;
}

void BindRow(Statement& s, const UpdateRecord& r) {
    // The backup's directory is kept once in texts, and the restore point that is the record's
    // own backup as a flag.
    const BackupParts backup = SplitBackup(r.backup);
    const bool restoreIsBackup = !r.backup.empty() && r.restoreBackup == r.backup;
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
    BindHex(s, c++, r.imageCrc32);
    s.Bind(c++, backup.directory.empty() ? r.backup : std::string());
    s.Bind(c++, backup.name);
    BindHex(s, c++, r.backupCrc32);
    BindHex(s, c++, r.backupChunks);
    BindHex(s, c++, r.targetChunks);
    s.Bind(c++, r.savedTable);
    s.Bind(c++, int64_t{r.large});
    s.Bind(c++, r.started);
    s.Bind(c++, r.ended);
    s.Bind(c++, r.result);
    s.Bind(c++, r.versionBefore);
    s.Bind(c++, r.versionAfter);
    s.Bind(c++, int64_t{r.backupMixed});
    s.Bind(c++, restoreIsBackup ? std::string() : r.restoreBackup);
    s.Bind(c++, int64_t{r.open});
    s.Bind(c++, int64_t{r.followed});
    BindPlanned(s, c++, r.planned);
    s.Bind(c++, int64_t{r.marked});
    s.Bind(c++, int64_t{r.reached});
    s.Bind(c++, int64_t{r.reachedDone});
    s.Bind(c++, r.forgotten);
    // The first chunk's CRC-32 before and after, by which most open records are told from a flash.
    s.Bind(c++, r.backupChunks.substr(0, 8));
    s.Bind(c++, r.targetChunks.substr(0, 8));
    s.Bind(c++, r.chainVersionBefore);
    s.Bind(c++, int64_t{r.unverified});
    BindHex(s, c++, r.backupSha256);
    s.Bind(c++, r.tableCrc32After);
    s.Bind(c++, int64_t{restoreIsBackup});
    s.Bind(c++, backup.directory);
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
