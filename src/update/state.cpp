// State directory, backup names and the update history file.
#include "update/state.hpp"

#include "base/files.hpp"
#include "base/try.hpp"
#include "base/unique_fd.hpp"
#include "update/notices.hpp"

#include "update/json_text.hpp"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <set>

#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtx {
namespace {

// Holds an exclusive flock on the lock file beside the history while it lives.
class HistoryLock {
  public:
    explicit HistoryLock(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)) {
        if (fd_) {
            (void)RetryOnEintr([&] { return ::flock(fd_.Get(), LOCK_EX); });
        }
    }

  private:
    UniqueFd fd_;
};

// Names are bytes: one that is not UTF-8 was stored with its exact bytes beside it.
std::string Text(const nlohmann::json& item, const char* key) {
    return BytesMember(item, key);
}

nlohmann::json ToJson(const UpdateRecord& r) {
    return {{"id", r.id},
            {"follows", r.follows},
            {"device", r.device},
            {"device_key", r.deviceKey},
            {"serial", r.tags.serial},
            {"wwn", r.tags.wwn},
            {"id_path", r.tags.path},
            {"backing_file", r.tags.backingFile},
            {"table_crc32", r.tableCrc32},
            {"target_table", r.targetTable},
            {"image", r.image},
            {"image_crc32", r.imageCrc32},
            {"backup", r.backup},
            {"backup_crc32", r.backupCrc32},
            {"backup_chunks", r.backupChunks},
            {"target_chunks", r.targetChunks},
            {"saved_table", r.savedTable},
            {"large", r.large},
            {"started", r.started},
            {"ended", r.ended},
            {"result", r.result},
            {"version_before", r.versionBefore},
            {"version_after", r.versionAfter},
            {"backup_mixed", r.backupMixed},
            {"restore_backup", r.restoreBackup}};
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
    r.tableCrc32 = Text(item, "table_crc32");
    r.targetTable = Text(item, "target_table");
    r.image = Text(item, "image");
    r.imageCrc32 = Text(item, "image_crc32");
    r.backup = Text(item, "backup");
    r.backupCrc32 = Text(item, "backup_crc32");
    r.backupChunks = Text(item, "backup_chunks");
    r.targetChunks = Text(item, "target_chunks");
    r.savedTable = Text(item, "saved_table");
    const auto large = item.find("large");
    r.large = large != item.end() && large->is_boolean() && large->get<bool>();
    r.started = Text(item, "started");
    r.ended = Text(item, "ended");
    r.result = Text(item, "result");
    r.outcome = OutcomeFromToken(r.result);
    r.versionBefore = Text(item, "version_before");
    r.versionAfter = Text(item, "version_after");
    const auto mixed = item.find("backup_mixed");
    r.backupMixed = mixed != item.end() && mixed->is_boolean() && mixed->get<bool>();
    r.restoreBackup = Text(item, "restore_backup");
    return r;
}

Error HistoryError(const std::filesystem::path& path, const std::string& what, int errnum) {
    return Error{ErrorKind::File, errnum,
                 what + " " + path.string() + ": " + ErrnoText(errnum) +
                     "; check the state directory's permissions"};
}

// The records; a file that is not a list of objects is set aside, noted in setAside, and an empty
// list returned.
std::expected<std::vector<UpdateRecord>, Error> Load(const std::filesystem::path& path,
                                                     std::vector<UpdateNotice>& setAside) {
    auto contents = ReadRegularFile(path.string(), 64U << 20U, "history");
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
        const auto aside = path.string() + ".damaged-" + UtcNow("%Y%m%dT%H%M%SZ");
        if (::rename(path.c_str(), aside.c_str()) != 0) {
            return std::unexpected(Error{ErrorKind::File, errno,
                                         "the history file " + path.string() +
                                             " is damaged and cannot be set aside: " +
                                             ErrnoText(errno) + "; move it away by hand"});
        }
        setAside.push_back(UpdateNotice{.kind = UpdateNotice::Kind::HistorySetAside,
                                        .device = "",
                                        .path = aside,
                                        .detail = path.string()});
        return std::vector<UpdateRecord>{};
    }
    std::vector<UpdateRecord> records;
    for (const auto& item : json) {
        records.push_back(FromJson(item));
    }
    return records;
}

// Written to a new file and renamed over the old one, so a crash never leaves half a history.
std::expected<void, Error> Save(const std::filesystem::path& path,
                                const std::vector<UpdateRecord>& records, mode_t mode = 0600) {
    nlohmann::json json = nlohmann::json::array();
    for (const auto& r : records) {
        json.push_back(ToJson(r));
    }
    const std::string text = DumpJson(json, 2) + "\n";
    const auto temporary = path.string() + ".new";
    UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        return std::unexpected(HistoryError(temporary, "cannot write", errno));
    }
    (void)::fchmod(fd.Get(), mode); // whatever the umask
    if (!WriteAll(fd.Get(),
                  std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())) ||
        ::fsync(fd.Get()) != 0) {
        return std::unexpected(HistoryError(temporary, "cannot write", errno));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return std::unexpected(HistoryError(path, "cannot replace", errno));
    }
    return {};
}

} // namespace

bool UpdateRecord::LeftFlashMixed() const {
    return ended.empty() || !outcome || LeavesFlashMixed(*outcome);
}

std::string UtcNow(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[64];
    std::strftime(text, sizeof text, format, &utc);
    return text;
}

std::expected<std::filesystem::path, Error> StateDirectory() {
    std::filesystem::path base;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
        base = state;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
        base = std::filesystem::path(home) / ".local" / "state";
    } else {
        return std::unexpected(Error{ErrorKind::File, 0,
                                     "neither XDG_STATE_HOME nor HOME names a directory; give "
                                     "--backup FILE, or set HOME"});
    }
    const auto directory = base / "vtxflash";
    std::error_code error;
    std::filesystem::create_directories(directory / "backups", error);
    if (error) {
        return std::unexpected(
            Error{ErrorKind::File, error.value(),
                  "cannot create " + (directory / "backups").string() + ": " + error.message()});
    }
    return directory;
}

std::expected<std::filesystem::path, Error> DefaultBackupPath(const BackupName& name,
                                                              unsigned attempt) {
    const auto directory = VTX_TRY(StateDirectory());
    std::string node = std::filesystem::path(name.device).filename().string();
    if (node.empty() || node.size() > 64) {
        node = "device";
    }
    std::string bridge;
    if (!name.version.empty() && name.version.size() <= 16) {
        bridge += "-v" + name.version;
    }
    if (name.tableCrc32.size() >= 4) {
        bridge += "-table" + name.tableCrc32.substr(0, 4);
    }
    return directory / "backups" /
           (node + "-" + UtcNow("%Y%m%dT%H%M%SZ") + bridge +
            (attempt > 0 ? "-" + std::to_string(attempt + 1) : "") +
            (name.contents == BackupContents::Mixed ? "-mixed" : "") + ".bin");
}

std::expected<History, Error> History::Open() {
    return History(VTX_TRY(StateDirectory()) / "history.json", false);
}

std::filesystem::path SharedStateDirectory() {
    if (const char* dir = std::getenv("VTXFLASH_SYSTEM_STATE_DIR");
        dir != nullptr && dir[0] == '/') {
        return dir;
    }
    return "/var/lib/vtxflash";
}

std::expected<History, Error> History::OpenShared() {
    const auto directory = SharedStateDirectory();
    if (::geteuid() == 0) {
        // Made by root for root: readable by everyone, writable by nobody else.
        if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
            return std::unexpected(
                Error{ErrorKind::File, errno,
                      "cannot create " + directory.string() + ": " + ErrnoText(errno)});
        }
        struct stat st {};
        if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
            (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return std::unexpected(Error{ErrorKind::File, 0,
                                         directory.string() +
                                             " is not a directory that root alone may write; "
                                             "remove it, and the next update as root makes it "
                                             "again"});
        }
    }
    return History(directory / "unfinished.json", true);
}

std::expected<std::vector<UpdateRecord>, Error> History::Records() const {
    HistoryLock lock(path_.string() + ".lock");
    return Load(path_, notices_);
}

std::expected<std::string, Error> History::Begin(UpdateRecord record) {
    HistoryLock lock(path_.string() + ".lock");
    auto records = VTX_TRY(Load(path_, notices_));
    if (record.id.empty()) {
        record.id = NewRecordId();
    }
    if (record.started.empty()) {
        record.started = UtcNow();
    }
    records.push_back(record);
    VTX_TRY_VOID(Save(path_, records, shared_ ? 0644 : 0600));
    return record.id;
}

std::expected<void, Error> History::Finish(const std::string& id, Outcome outcome,
                                           const std::string& versionAfter) {
    HistoryLock lock(path_.string() + ".lock");
    auto records = VTX_TRY(Load(path_, notices_));
    const UpdateRecord* finished = nullptr;
    for (auto& record : records) {
        if (record.id == id) {
            record.ended = UtcNow();
            record.result = std::string(OutcomeToken(outcome));
            record.outcome = outcome;
            record.versionAfter = versionAfter;
            if (!LeavesFlashMixed(outcome)) {
                finished = &record;
            }
        }
    }
    if (finished != nullptr) {
        // The digests serve only while the flash may be mixed; the history stays small.
        for (std::string follows = finished->id; !follows.empty();) {
            const auto record = std::ranges::find(records, follows, &UpdateRecord::id);
            if (record == records.end()) {
                break;
            }
            record->backupChunks.clear();
            record->targetChunks.clear();
            follows = record->follows;
        }
    }
    if (shared_ && finished != nullptr) {
        // The bridge's flash is whole again: this update and the unfinished ones it went on from
        // have nothing left to warn about. Other bridges' records at the same node stay.
        std::set<std::string> chain{finished->id};
        std::string legacyKey;
        for (std::string follows = finished->follows; !follows.empty();) {
            chain.insert(follows);
            const auto earlier = std::ranges::find(records, follows, &UpdateRecord::id);
            if (earlier == records.end()) {
                break;
            }
            if (earlier->Legacy()) {
                legacyKey = earlier->deviceKey;
            }
            follows = earlier->follows;
        }
        std::erase_if(records, [&](const UpdateRecord& record) {
            return chain.contains(record.id) ||
                   (!legacyKey.empty() && record.Legacy() && record.deviceKey == legacyKey);
        });
    }
    return Save(path_, records, shared_ ? 0644 : 0600);
}

std::string NewRecordId() {
    static std::atomic<unsigned> counter{0};
    return UtcNow("%Y%m%dT%H%M%SZ") + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter++);
}

std::string UnfinishedWarning(const std::string& device, const UpdateRecord& record,
                              const std::string& unchecked) {
    std::string how = "never finished";
    if (!record.ended.empty()) {
        how = !record.outcome ? "ended with the unknown result '" + record.result + "'"
              : *record.outcome == Outcome::FailedChanged ? "failed"
                                                          : "was interrupted";
    }
    const std::string large = record.large ? " --large" : "";
    std::string text =
        "an earlier update of " + device + " (started " + record.started + ") " + how +
        "; the flash may hold a mix of old and new firmware. Finish it with: " +
        "vtxflash update " + ShellQuote(device) + " " + ShellQuote(record.image) + large;
    if (!unchecked.empty()) {
        // Nothing tells whether this flash is that update's: nothing of it is applied unasked.
        return text + ". It was recorded at " + record.device +
               ", but whether the flash read now is the one it left cannot be checked: " +
               unchecked +
               ". The bridge's own configuration table is kept; if this is that bridge, put its "
               "table back by restoring a backup taken before that update";
    }
    if (record.device != device) {
        text += " (it was recorded at " + record.device + "; the flash shows it is this bridge)";
    }
    if (record.restoreBackup.empty()) {
        text += " (no backup was taken before these updates)";
    } else {
        text += "; or undo it from the backup taken before it, " + record.restoreBackup +
                ", with: vtxflash restore " + ShellQuote(device) + " " +
                ShellQuote(record.restoreBackup);
    }
    return text;
}

} // namespace vtx
