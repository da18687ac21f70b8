// Importing an older JSON history: its records as the database keeps them, once.
#include "update/history_import.hpp"

#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/try.hpp"
#include "base/utc.hpp"
#include "update/bridge_match.hpp"
#include "update/json_text.hpp"
#include "update/state.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>

namespace vtx {
namespace {

// An older JSON history is read whole once, at its import.
constexpr uint64_t kImportLimit = uint64_t{4} << 30U;

// Names are bytes: one that is not UTF-8 was stored with its exact bytes beside it.
std::string Text(const nlohmann::json& item, const char* key) {
    return BytesMember(item, key);
}

// Members a record lacks (it was written by an earlier version) read as empty.
UpdateRecord FromJson(const nlohmann::json& item) {
    UpdateRecord r;
    r.id = Text(item, "id");
    r.follows = Text(item, "follows");
    r.device = Text(item, "device");
    r.deviceKey = Text(item, "device_key");
    r.tags.serial = Text(item, "serial");
    r.tags.wwn = Text(item, "wwn");
    r.tags.path = Text(item, "id_path");
    r.tags.backingFile = Text(item, "backing_file");
    r.tableCrc32 = Crc32OfHex(Text(item, "table_crc32"));
    r.targetTable = Text(item, "target_table");
    r.image = Text(item, "image");
    r.imageCrc32 = Crc32OfHex(Text(item, "image_crc32"));
    r.backup = Text(item, "backup");
    r.backupCrc32 = Crc32OfHex(Text(item, "backup_crc32"));
    r.backupChunks = Crc32sOfHex(Text(item, "backup_chunks"));
    r.targetChunks = Crc32sOfHex(Text(item, "target_chunks"));
    r.savedTable = Text(item, "saved_table");
    const auto large = item.find("large");
    r.large = large != item.end() && large->is_boolean() && large->get<bool>();
    const auto unverified = item.find("unverified");
    r.unverified = unverified != item.end() && unverified->is_boolean() && unverified->get<bool>();
    r.started = Text(item, "started");
    r.ended = Text(item, "ended");
    r.result = Text(item, "result");
    r.versionBefore = Text(item, "version_before");
    r.versionAfter = Text(item, "version_after");
    const auto mixed = item.find("backup_mixed");
    r.backupMixed = mixed != item.end() && mixed->is_boolean() && mixed->get<bool>();
    r.restoreBackup = Text(item, "restore_backup");
    return r;
}

// Renames path to path + suffix, or + suffix + "-2", "-3" ... where that is taken: a file set
// aside never replaces another. The new name, or why it could not be moved.
std::expected<std::string, Error> MoveAside(const std::filesystem::path& path,
                                            const std::string& suffix) {
    const auto failed = [&path](int errnum) {
        return std::unexpected(
            Error{ErrorKind::File, errnum,
                  "cannot set " + path.string() + " aside: " + ErrnoText(errnum)});
    };
    for (unsigned attempt = 1; attempt < 1000; ++attempt) {
        const std::string aside =
            path.string() + suffix + (attempt > 1 ? "-" + std::to_string(attempt) : "");
        if (::link(path.c_str(), aside.c_str()) == 0) {
            if (::unlink(path.c_str()) != 0) {
                const int errnum = errno;
                (void)::unlink(aside.c_str());
                return failed(errnum);
            }
            return aside;
        }
        if (errno != EEXIST) {
            return failed(errno);
        }
    }
    return failed(EEXIST);
}

// The records; a file that is not a list of objects is set aside, noted in setAside, and an empty
// list returned.
std::expected<std::vector<UpdateRecord>, Error> Load(const std::filesystem::path& path,
                                                     std::vector<UpdateNotice>& setAside) {
    auto contents = ReadRegularFile(path.string(), kImportLimit, "history");
    if (!contents) {
        if (contents.error().errnum == ENOENT) {
            return std::vector<UpdateRecord>{};
        }
        if (contents.error().kind == ErrorKind::File) {
            return std::unexpected(contents.error());
        }
    }
    nlohmann::json json;
    if (contents) {
        json =
            nlohmann::json::parse(contents->bytes.begin(), contents->bytes.end(), nullptr, false);
    }
    const bool damaged =
        !contents || json.is_discarded() || !json.is_array() ||
        !std::ranges::all_of(json, [](const auto& item) { return item.is_object(); });
    if (damaged) {
        const auto aside = MoveAside(path, ".damaged-" + UtcNow("%Y%m%dT%H%M%SZ"));
        if (!aside) {
            return std::unexpected(Error{
                ErrorKind::File, aside.error().errnum,
                "the history file " + path.string() + " is damaged and cannot be set aside: " +
                    ErrnoText(aside.error().errnum) + "; move it away by hand"});
        }
        setAside.push_back(UpdateNotice{.kind = UpdateNotice::Kind::HistorySetAside,
                                        .device = "",
                                        .path = *aside,
                                        .detail = path.string()});
        return std::vector<UpdateRecord>{};
    }
    std::vector<UpdateRecord> records;
    for (const auto& item : json) {
        records.push_back(FromJson(item));
    }
    return records;
}

// The records of an older JSON history as the database keeps them: which are open, which chains
// went on, each open head's restore point, and legacy records chained by their node.
std::vector<UpdateRecord> ForImport(std::vector<UpdateRecord> records) {
    std::map<std::string, size_t> lastAtKey;
    for (size_t i = 0; i < records.size(); ++i) {
        UpdateRecord& record = records[i];
        if (record.id.empty()) {
            record.id = "imported-" + std::to_string(i) + "-" + record.started;
        }
        const auto outcome = OutcomeFromToken(record.result);
        record.open = record.ended.empty() || !outcome || LeavesFlashMixed(*outcome);
        if (record.Legacy() && !record.deviceKey.empty()) {
            // Records written before fingerprints went on from the last one at their node.
            if (const auto earlier = lastAtKey.find(record.deviceKey);
                earlier != lastAtKey.end() && record.follows.empty() &&
                records[earlier->second].open) {
                record.follows = records[earlier->second].id;
            }
            lastAtKey[record.deviceKey] = i;
        }
    }
    // Oldest first: the record a chain went on from came before it.
    std::map<std::string, std::string> chainFrom; // id -> the version before its chain
    for (auto& record : records) {
        const auto earlier = chainFrom.find(record.follows);
        record.chainVersionBefore =
            earlier != chainFrom.end() ? earlier->second : record.versionBefore;
        chainFrom[record.id] = record.chainVersionBefore;
    }
    std::map<std::string, std::string> heads; // id -> restore backup
    for (const auto& head : OpenChains(records)) {
        heads[head.id] = head.restoreBackup;
    }
    for (auto& record : records) {
        if (!record.open) {
            continue;
        }
        const auto head = heads.find(record.id);
        record.followed = head == heads.end();
        if (head != heads.end()) {
            record.restoreBackup = head->second;
        }
    }
    return records;
}

} // namespace

std::expected<void, Error> ImportOnce(HistoryStore& store, const std::filesystem::path& json,
                                      std::vector<UpdateNotice>& notices) {
    struct stat info {};
    if (::lstat(json.c_str(), &info) != 0) {
        return {}; // nothing to import
    }
    if (!VTX_TRY(store.Setting("imported")).empty()) {
        return {};
    }
    bool imported = false;
    const auto import = [&]() -> std::expected<void, Error> {
        if (!VTX_TRY(store.Setting("imported")).empty()) {
            return {};
        }
        auto records = VTX_TRY(Load(json, notices));
        VTX_TRY_VOID(store.InsertAll(ForImport(std::move(records))));
        VTX_TRY_VOID(store.SetSetting("imported", json.string()));
        imported = true;
        return {};
    };
    if (auto done = store.Exclusive(import); !done) {
        return done;
    }
    if (imported && ::lstat(json.c_str(), &info) == 0) {
        if (const auto kept = MoveAside(json, ".imported")) {
            notices.push_back(UpdateNotice{.kind = UpdateNotice::Kind::HistoryImported,
                                           .device = "",
                                           .path = *kept,
                                           .detail = json.string()});
        }
    }
    return {};
}

} // namespace vtx
