// State directory, backup names and the update history file.
#include "update/state.hpp"

#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/try.hpp"
#include "base/unique_fd.hpp"
#include "base/utc.hpp"
#include "update/bridge_match.hpp"
#include "update/history_import.hpp"
#include "update/notices.hpp"

#include "update/json_text.hpp"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <set>

#include <nlohmann/json.hpp>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtx {

namespace {

// The history and the backups are read back as this user's own: a directory that another user
// owns, or can write into, or that such a user could swap (a link of theirs, or an entry of a
// directory they may rename in), would let them change what a restore writes. Refused, with what
// to do, as ssh refuses its directory; a directory not made yet is fine.
std::expected<void, Error> CheckOwnDirectory(const std::filesystem::path& directory) {
    const uid_t self = ::geteuid();
    const auto refuse = [&](const std::string& why) {
        return std::unexpected(Error{
            ErrorKind::File, EPERM,
            "the state directory " + directory.string() + " " + why +
                ", so others could change your history and backups; make it a directory of "
                "your own that only you can write (chown, chmod go-w), or set XDG_STATE_HOME to "
                "one, then run again"});
    };
    struct stat parent {};
    if (::stat(directory.parent_path().c_str(), &parent) == 0 &&
        (parent.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (parent.st_mode & S_ISVTX) == 0) {
        return refuse("is in " + directory.parent_path().string() +
                      ", where others may replace it");
    }
    struct stat entry {};
    if (::lstat(directory.c_str(), &entry) != 0) {
        return {}; // made by this user when it is first needed
    }
    if (S_ISLNK(entry.st_mode) && entry.st_uid != self && entry.st_uid != 0) {
        return refuse("is a link of user " + std::to_string(entry.st_uid));
    }
    struct stat target {};
    if (::stat(directory.c_str(), &target) != 0) {
        return refuse("is a link to nothing");
    }
    if (!S_ISDIR(target.st_mode)) {
        return refuse("is not a directory");
    }
    if (target.st_uid != self) {
        return refuse("belongs to user " + std::to_string(target.st_uid));
    }
    if ((target.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return refuse("is writable by others");
    }
    return {};
}

// The user's state directory, made or not, once it is known to be the user's own.
std::expected<std::filesystem::path, Error> StatePath(const StateLocations& state) {
    if (state.user.empty()) {
        return std::unexpected(
            Error{.kind = ErrorKind::File,
                  .message = "neither XDG_STATE_HOME nor HOME names a directory; set HOME",
                  .remedy = Remedy::BackupPath});
    }
    const std::filesystem::path& directory = state.user;
    VTX_TRY_VOID(CheckOwnDirectory(directory));
    VTX_TRY_VOID(CheckOwnDirectory(directory / "backups"));
    return directory;
}

} // namespace

StateLocations StateLocations::FromEnvironment() {
    StateLocations state;
    if (const char* home = std::getenv("XDG_STATE_HOME"); home != nullptr && home[0] == '/') {
        state.user = std::filesystem::path(home) / "vtxflash";
    } else if (const char* user = std::getenv("HOME"); user != nullptr && user[0] == '/') {
        state.user = std::filesystem::path(user) / ".local" / "state" / "vtxflash";
    }
    const char* dir = std::getenv("VTXFLASH_SYSTEM_STATE_DIR");
    state.machine = dir != nullptr && dir[0] == '/' ? dir : "/var/lib/vtxflash";
    return state;
}

std::expected<std::filesystem::path, Error> StateDirectory(const StateLocations& state) {
    const auto directory = VTX_TRY(StatePath(state));
    std::error_code error;
    std::filesystem::create_directories(directory / "backups", error);
    if (error) {
        return std::unexpected(
            Error{ErrorKind::File, error.value(),
                  "cannot create " + (directory / "backups").string() + ": " + error.message() +
                      "; set XDG_STATE_HOME to a directory you may write (the history and the "
                      "backups are kept there)"});
    }
    // The history and the flashes backed up are this user's alone (the directories are known to
    // be the user's own by now).
    for (const auto& own : {directory, directory / "backups"}) {
        (void)::chmod(own.c_str(), 0700);
    }
    return directory;
}

std::expected<std::filesystem::path, Error>
DefaultBackupPath(const StateLocations& state, const BackupName& name, unsigned attempt) {
    const auto directory = VTX_TRY(StateDirectory(state));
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

std::expected<History, Error> History::Open(const StateLocations& state) {
    const auto directory = VTX_TRY(StateDirectory(state));
    auto store = VTX_TRY(HistoryStore::Open(directory / "history.db", StoreAccess::ReadWrite,
                                            StoreVisibility::Private));
    History history(std::move(store), false);
    VTX_TRY_VOID(ImportOnce(history.store_, directory / "history.json", history.notices_));
    return history;
}

std::expected<std::optional<History>, Error> History::OpenIfAny(const StateLocations& state) {
    const auto directory = StatePath(state);
    struct stat info {};
    if (!directory || (::lstat((*directory / "history.db").c_str(), &info) != 0 &&
                       ::lstat((*directory / "history.json").c_str(), &info) != 0)) {
        return std::optional<History>(); // nothing recorded: nothing to read, nothing made
    }
    return std::optional<History>(VTX_TRY(Open(state)));
}

std::expected<std::optional<History>, Error> History::OpenSharedIfAny(const StateLocations& state) {
    const auto& directory = state.machine;
    if (directory.empty()) {
        return std::optional<History>();
    }
    struct stat info {};
    const bool any = ::geteuid() != 0
                         ? ::lstat((directory / kMachineSnapshot).c_str(), &info) == 0
                         : ::lstat((directory / "machine.db").c_str(), &info) == 0 ||
                               ::lstat((directory / "unfinished.json").c_str(), &info) == 0;
    if (!any) {
        return std::optional<History>(); // nothing recorded on this machine yet
    }
    return std::optional<History>(VTX_TRY(OpenShared(state)));
}

namespace {

// The machine record's directory is root's alone to write: what is in it names the backups a
// restore writes to a bridge.
std::expected<void, Error> RootsDirectory(const std::filesystem::path& directory) {
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::unexpected(Error{ErrorKind::File, EPERM,
                                     directory.string() +
                                         " is not a directory that root alone may write, so "
                                         "nothing in it is trusted; remove it, and the next "
                                         "update as root makes it again"});
    }
    return {};
}

} // namespace

std::expected<History, Error> History::OpenShared(const StateLocations& state) {
    const auto& directory = state.machine;
    if (directory.empty()) {
        return std::unexpected(Error{ErrorKind::File, ENOENT, "no machine record is kept here"});
    }
    if (::geteuid() != 0) {
        // Root's database is root's alone: a reader of it could hold up root's update. Other
        // users read the snapshot of its open records that root replaces whole.
        VTX_TRY_VOID(RootsDirectory(directory));
        auto store = VTX_TRY(HistoryStore::Open(directory / kMachineSnapshot, StoreAccess::Snapshot,
                                                StoreVisibility::Private));
        return History(std::move(store), true);
    }
    // Made by root for root: everyone may look in, nobody else writes.
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        return std::unexpected(
            Error{ErrorKind::File, errno,
                  "cannot create " + directory.string() + ": " + ErrnoText(errno)});
    }
    VTX_TRY_VOID(RootsDirectory(directory));
    auto store = VTX_TRY(HistoryStore::Open(directory / "machine.db", StoreAccess::ReadWrite,
                                            StoreVisibility::Private));
    History history(std::move(store), true);
    history.snapshot_ = directory / kMachineSnapshot;
    VTX_TRY_VOID(ImportOnce(history.store_, directory / "unfinished.json", history.notices_));
    if (history.store_.Migrated() || history.SnapshotBehind()) {
        // First opened by this version, its schema just changed (the snapshot of the schema
        // before is one that other users cannot read), or an earlier write of the snapshot
        // failed: they learn of what is open now.
        history.Publish(UpdateNotice::Kind::MachineCopyBehind);
    }
    return history;
}

void History::Publish(UpdateNotice::Kind onFailure) {
    if (snapshot_.empty()) {
        return;
    }
    if (auto written = store_.SnapshotTo(snapshot_); !written) {
        notices_.push_back(
            {.kind = onFailure,
             .device = "",
             .path = snapshot_.string(),
             .detail = onFailure == UpdateNotice::Kind::NotInMachineRecord
                           ? "other users cannot be told of it: " + written.error().message
                           : written.error().message});
    }
}

bool History::SnapshotBehind() const {
    auto copy = HistoryStore::Open(snapshot_, StoreAccess::Snapshot, StoreVisibility::Private);
    const auto copied = copy ? copy->OpenHeadsSummary() : std::unexpected(copy.error());
    const auto open = store_.OpenHeadsSummary();
    return !copied || !open || *copied != *open;
}

std::expected<std::vector<UpdateRecord>, Error> History::Records() const {
    auto records = VTX_TRY(store_.List({}));
    // Gives the reverse of the order List returns for an empty filter, so positions in the two
    // lists do not match.
    std::ranges::reverse(records);
    return records;
}

std::expected<std::vector<UpdateRecord>, Error> History::List(const HistoryFilter& filter) const {
    return store_.List(filter);
}

std::expected<std::vector<RecordHead>, Error> History::OpenHeads() const {
    return store_.OpenHeads();
}

std::expected<std::optional<UpdateRecord>, Error> History::ById(const std::string& id) const {
    return store_.ById(id);
}

std::expected<std::vector<UpdateRecord>, Error>
History::WithBackupNamed(const std::string& name) const {
    return store_.WithBackupNamed(name);
}

std::expected<std::vector<UpdateRecord>, Error>
History::BackupsForTable(const std::string& tableCrc32, const std::string& tableHex,
                         size_t limit) const {
    return store_.BackupsForTable(tableCrc32, tableHex, limit);
}

std::expected<std::string, Error> History::Begin(UpdateRecord record) {
    if (record.id.empty()) {
        record.id = NewRecordId();
    }
    if (record.started.empty()) {
        record.started = UtcNow();
    }
    record.open = true;
    record.followed = false;
    VTX_TRY_VOID(store_.Insert(record));
    Publish(UpdateNotice::Kind::NotInMachineRecord);
    return record.id;
}

std::expected<void, Error> History::Mark(const std::string& id, int reached, bool done) {
    return store_.Mark(id, reached, done);
}

std::expected<void, Error> History::Finish(const std::string& id, Outcome outcome,
                                           const std::string& versionAfter,
                                           const std::string& tableCrc32After) {
    VTX_TRY_VOID(store_.Finish(id,
                               RecordEnd{.result = std::string(OutcomeToken(outcome)),
                                         .open = LeavesFlashMixed(outcome),
                                         .versionAfter = versionAfter,
                                         .tableCrc32After = Crc32OfHex(tableCrc32After)},
                               shared_ ? ChainEnd::Remove : ChainEnd::Keep));
    Publish(UpdateNotice::Kind::MachineCopyBehind);
    return {};
}

std::expected<bool, Error> History::Forget(const std::string& id) {
    const bool found = VTX_TRY(store_.Forget(id));
    if (found) {
        Publish(UpdateNotice::Kind::MachineCopyBehind);
    }
    return found;
}

// The time has a resolution of one second, so the process id separates processes and the counter
// separates calls: two ids made in the same second by one process end in -0 and -1. The counter is
// atomic so that threads can call this at once.
std::string NewRecordId() {
    static std::atomic<unsigned> counter{0};
    return UtcNow("%Y%m%dT%H%M%SZ") + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(counter++);
}

} // namespace vtx
