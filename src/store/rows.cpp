// A record as a row of the records table, and back.
#include "store/store_detail.hpp"

#include "base/hex.hpp"
#include "base/try.hpp"
#include "base/utc.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <optional>

namespace vtx::store_detail {

// Planned sectors as text: items separated by commas, each an address ("4096") or a run of
// addresses an even step apart ("4096+4096x14": 14 addresses from 4096 on, 4096 apart). The
// schema before 6 wrote only single addresses, which read the same. Anything else reads as none.
std::vector<uint32_t> ParsePlanned(const std::string& text) {
    // More than a flash of 4 GiB in 4 KiB sectors has is no list the tool wrote.
    constexpr uint64_t kMostAddresses = uint64_t{1} << 20;
    std::vector<uint32_t> planned;
    const char* at = text.data();
    const char* end = text.data() + text.size();
    const auto number = [&](uint32_t& value) {
        const auto [next, error] = std::from_chars(at, end, value);
        at = next;
        return error == std::errc();
    };
    while (at < end) {
        uint32_t start = 0;
        if (!number(start)) {
            return {};
        }
        uint32_t step = 0;
        uint32_t count = 1;
        if (at < end && *at == '+') {
            ++at;
            if (!number(step) || at == end || *at != 'x' || (++at, !number(count)) || count == 0) {
                return {};
            }
        }
        if (planned.size() + count > kMostAddresses ||
            uint64_t{start} + uint64_t{step} * (count - 1) > UINT32_MAX) {
            return {};
        }
        for (uint32_t i = 0; i < count; ++i) {
            planned.push_back(start + step * i);
        }
        if (at < end && *at++ != ',') {
            return {};
        }
    }
    return planned;
}

std::string PlannedText(const std::vector<uint32_t>& planned) {
    std::string text;
    for (size_t i = 0; i < planned.size();) {
        // A run of three or more, each the same step above the one before.
        size_t last = i;
        if (i + 1 < planned.size() && planned[i + 1] > planned[i]) {
            const uint32_t step = planned[i + 1] - planned[i];
            while (last + 1 < planned.size() && planned[last + 1] > planned[last] &&
                   planned[last + 1] - planned[last] == step) {
                ++last;
            }
        }
        text += text.empty() ? "" : ",";
        if (last - i >= 2) {
            text += std::to_string(planned[i]) + "+" + std::to_string(planned[i + 1] - planned[i]) +
                    "x" + std::to_string(last - i + 1);
            i = last + 1;
        } else {
            text += std::to_string(planned[i]);
            ++i;
        }
    }
    return text;
}

namespace {

constexpr size_t kTimeBytes = 5;
constexpr int64_t kTimeLimit = int64_t{1} << (8 * kTimeBytes);
// The time in a backup's name.
constexpr const char* kNameTimeFormat = "%Y%m%dT%H%M%SZ";
constexpr size_t kNameTimeSize = 16;

// The seconds of text in format when they fit in a time's bytes and write back as the same text:
// what is read back is what was written.
std::optional<int64_t> ExactUtc(const std::string& text, const char* format) {
    const auto seconds = ParseUtc(text, format);
    if (!seconds || *seconds < 0 || *seconds >= kTimeLimit || UtcText(*seconds, format) != text) {
        return std::nullopt;
    }
    return static_cast<int64_t>(*seconds);
}

std::vector<uint8_t> SecondsBytes(int64_t seconds) {
    std::vector<uint8_t> bytes(kTimeBytes);
    const auto value = static_cast<uint64_t>(std::max<int64_t>(seconds, 0));
    for (size_t i = 0; i < kTimeBytes; ++i) {
        bytes[i] = static_cast<uint8_t>(value >> (8 * (kTimeBytes - 1 - i)));
    }
    return bytes;
}

int64_t SecondsOf(const std::vector<uint8_t>& bytes) {
    int64_t seconds = 0;
    for (const uint8_t byte : bytes) {
        seconds = seconds << 8 | byte;
    }
    return seconds;
}

} // namespace

std::expected<std::vector<uint8_t>, Error> ComparedTime(const std::string& text) {
    return SecondsBytes(VTX_TRY(UtcTimeOf(text)));
}

std::optional<std::vector<uint8_t>> TimeBytes(const std::string& text) {
    const auto seconds = ExactUtc(text, kUtcFormat);
    return seconds ? std::optional(SecondsBytes(*seconds)) : std::nullopt;
}

int64_t BackupKey(const std::string& name) {
    if (name.empty()) {
        return 0;
    }
    // FNV-1a: any stable spread of the names will do, a key that two names share only costs
    // the comparison of the names. Never 0, which stands for no name.
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : name) {
        hash = (hash ^ static_cast<uint8_t>(c)) * 0x100000001b3ULL;
    }
    const auto key = static_cast<int64_t>(hash);
    return key == 0 ? 1 : key;
}

BackupParts SplitBackup(const std::string& path) {
    const auto slash = path.rfind('/');
    BackupParts parts;
    if (slash == std::string::npos || slash + 1 == path.size()) {
        parts.name = path;
    } else {
        parts.directory = path.substr(0, slash + 1);
        parts.name = path.substr(slash + 1);
    }
    if (parts.name.find('*') != std::string::npos) {
        return parts;
    }
    for (size_t at = 0; at + kNameTimeSize <= parts.name.size(); ++at) {
        if (parts.name[at + 8] != 'T' || parts.name[at + kNameTimeSize - 1] != 'Z') {
            continue; // no time starts here: not worth parsing
        }
        if (const auto seconds = ExactUtc(parts.name.substr(at, kNameTimeSize), kNameTimeFormat)) {
            parts.stem = parts.name.substr(0, at) + "*" + parts.name.substr(at + kNameTimeSize);
            parts.time = SecondsBytes(*seconds);
            break;
        }
    }
    return parts;
}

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

namespace {

// Digests: four bytes a CRC-32, or the text of eight digits each that earlier rows kept.
void BindCrc32s(Statement& s, int column, std::span<const uint32_t> crcs) {
    if (crcs.empty()) {
        s.Bind(column, std::string());
    } else {
        s.BindBlob(column, BytesOfCrc32s(crcs));
    }
}

std::vector<uint32_t> ReadCrc32s(const Statement& s, int column) {
    return s.IsBlob(column) ? Crc32sOfBytes(s.Blob(column)) : Crc32sOfHex(s.Text(column));
}

} // namespace

void BindTime(Statement& s, int column, const std::string& text) {
    if (const auto bytes = TimeBytes(text)) {
        s.BindBlob(column, *bytes);
    } else {
        s.Bind(column, text);
    }
}

std::string ReadTime(const Statement& s, int column) {
    return s.IsBlob(column) ? UtcText(SecondsOf(s.Blob(column))) : s.Text(column);
}

namespace {

// The planned sectors' addresses; the schema before kept them as 4 bytes each, most significant
// first, and the one before that as addresses with commas, which PlannedText still writes where
// no run is.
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
    r.tableCrc32 = Crc32OfHex(s.Text(c++));
    r.targetTable = s.Text(c++);
    r.image = s.Text(c++);
    r.imageCrc32 = Crc32OfHex(ReadHex(s, c++));
    r.backup = s.Text(c++);
    const std::string backupName = s.Text(c++); // backup_name or backup_file
    r.backupCrc32 = Crc32OfHex(ReadHex(s, c++));
    r.backupChunks = ReadCrc32s(s, c++);
    r.targetChunks = ReadCrc32s(s, c++);
    r.savedTable = s.Text(c++);
    r.large = s.Int(c++) != 0;
    r.started = ReadTime(s, c++);
    r.ended = ReadTime(s, c++);
    r.result = s.Text(c++);
    r.versionBefore = ReadHex(s, c++);
    r.versionAfter = ReadHex(s, c++);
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
    r.chainVersionBefore = ReadHex(s, c++);
    r.unverified = s.Int(c++) != 0;
    r.backupSha256 = ReadHex(s, c++);
    r.tableCrc32After = Crc32OfHex(s.Text(c++));
    const bool restoreIsBackup = s.Int(c++) != 0;
    const std::string backupDirectory = s.Text(c++);
    const std::string backupStem = s.Text(c++);
    const std::vector<uint8_t> backupTime = s.Blob(c++);
    std::string name = backupName;
    if (const auto star = backupStem.find('*'); star != std::string::npos) {
        name = backupStem.substr(0, star) + UtcText(SecondsOf(backupTime), kNameTimeFormat) +
               backupStem.substr(star + 1);
    }
    if (r.backup.empty() && !backupDirectory.empty()) {
        r.backup = backupDirectory + name;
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
    s.Bind(c++, Crc32Hex(r.tableCrc32)); // text: `history --bridge` matches its digits
    s.Bind(c++, r.targetTable);
    s.Bind(c++, r.image);
    BindHex(s, c++, Crc32Hex(r.imageCrc32));
    // With a directory: the name whole, or its stem and time further on.
    const bool stem = !backup.directory.empty() && !backup.stem.empty();
    s.Bind(c++, backup.directory.empty() ? r.backup : std::string());
    s.Bind(c++, stem ? std::string() : backup.name);
    BindHex(s, c++, Crc32Hex(r.backupCrc32));
    BindCrc32s(s, c++, r.backupChunks);
    BindCrc32s(s, c++, r.targetChunks);
    s.Bind(c++, r.savedTable);
    s.Bind(c++, int64_t{r.large});
    BindTime(s, c++, r.started);
    BindTime(s, c++, r.ended);
    s.Bind(c++, r.result);
    BindHex(s, c++, r.versionBefore);
    BindHex(s, c++, r.versionAfter);
    s.Bind(c++, int64_t{r.backupMixed});
    s.Bind(c++, restoreIsBackup ? std::string() : r.restoreBackup);
    s.Bind(c++, int64_t{r.open});
    s.Bind(c++, int64_t{r.followed});
    s.Bind(c++, PlannedText(r.planned));
    s.Bind(c++, int64_t{r.marked});
    s.Bind(c++, int64_t{r.reached});
    s.Bind(c++, int64_t{r.reachedDone});
    s.Bind(c++, r.forgotten);
    // The first chunk's CRC-32 before and after, by which most open records are told from a flash.
    s.Bind(c++, r.backupChunks.empty() ? std::string() : Crc32Hex(r.backupChunks.front()));
    s.Bind(c++, r.targetChunks.empty() ? std::string() : Crc32Hex(r.targetChunks.front()));
    BindHex(s, c++, r.chainVersionBefore);
    s.Bind(c++, int64_t{r.unverified});
    BindHex(s, c++, r.backupSha256);
    s.Bind(c++, Crc32Hex(r.tableCrc32After));
    s.Bind(c++, int64_t{restoreIsBackup});
    s.Bind(c++, backup.directory);
    s.Bind(c++, stem ? backup.stem : std::string());
    s.BindBlob(c++, stem ? backup.time : std::vector<uint8_t>());
    s.Bind(c++, BackupKey(backup.name));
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
