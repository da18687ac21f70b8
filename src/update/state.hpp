// What the tools keep between runs, in the user's state directory: backups and the update
// history that warns about an update that never finished.
#pragma once

#include "base/error.hpp"
#include "protocol/device_access.hpp"
#include "store/history_store.hpp"
#include "store/record.hpp"
#include "update/lease.hpp"
#include "update/notices.hpp"
#include "update/outcome.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vtx {

// Where the tools keep what they keep between runs. Each shell resolves it once from its
// environment and passes it to everything that reads or writes a history or a backup; nothing
// below the shells reads the environment for it.
struct StateLocations {
    // The user's state directory (<state home>/vtxflash); empty when the environment names none,
    // and then every use of it fails, saying so.
    std::filesystem::path user;
    // The directory of the machine's record of updates; empty when none is used (then the
    // machine's record is neither read nor written, and root's update says so).
    std::filesystem::path machine;

    // $XDG_STATE_HOME/vtxflash, else $HOME/.local/state/vtxflash (absolute paths only); the
    // machine's record in $VTXFLASH_SYSTEM_STATE_DIR when set (tests), else /var/lib/vtxflash.
    [[nodiscard]] static StateLocations FromEnvironment();
};

// The user's state directory with its backups directory, created when missing.
[[nodiscard]] std::expected<std::filesystem::path, Error>
StateDirectory(const StateLocations& state);

// backups/<node>-<UTC time>[-v<version>][-table<CRC>][-n][-mixed].bin under the state directory:
// the node and time say where and when, the version and the first four digits of the
// configuration table's CRC-32 which bridge. `attempt` > 0 adds -n, so that a caller can step past
// a name that is taken; a backup of a flash known to be mixed says so in its name.
enum class BackupContents : uint8_t { Whole, Mixed };
struct BackupName {
    std::string device;
    std::string version;    // twelve hexadecimal digits, or empty
    std::string tableCrc32; // eight hexadecimal digits, or empty
    BackupContents contents = BackupContents::Whole;
};
[[nodiscard]] std::expected<std::filesystem::path, Error>
DefaultBackupPath(const StateLocations& state, const BackupName& name, unsigned attempt);

// The history, a database in the state directory (see HistoryStore): the user's own, or the
// machine's record of updates that run or did not finish. An older JSON history found beside it
// is imported once, on first use, and kept under another name; a damaged one is set aside, and
// Notices() tells of it.
class History {
  public:
    // The user's own history, in the state directory.
    [[nodiscard]] static std::expected<History, Error> Open(const StateLocations& state);
    // The user's own history where there is one to read; nullopt (and nothing made) where the
    // user has recorded nothing yet. What the commands that only read use.
    [[nodiscard]] static std::expected<std::optional<History>, Error>
    OpenIfAny(const StateLocations& state);
    // The machine's record of updates that run or did not finish, which root alone writes and
    // reads (state.machine/machine.db, 0600). Records of a bridge go once an update of
    // it finishes. Whenever a record opens or closes, root replaces a snapshot of the open ones
    // beside it (kMachineSnapshot, 0644), and every other user reads that instead: nothing they
    // do with it can hold up root's writes.
    [[nodiscard]] static std::expected<History, Error> OpenShared(const StateLocations& state);
    // The machine's record where there is one; nullopt (and nothing made) where root has recorded
    // nothing yet. What the commands that only read use.
    [[nodiscard]] static std::expected<std::optional<History>, Error>
    OpenSharedIfAny(const StateLocations& state);

    // Every record, oldest first.
    [[nodiscard]] std::expected<std::vector<UpdateRecord>, Error> Records() const;
    [[nodiscard]] std::expected<std::vector<UpdateRecord>, Error>
    List(const HistoryFilter& filter) const;
    // The same one at a time, none held; visit returns false to stop.
    [[nodiscard]] std::expected<void, Error>
    Each(const HistoryFilter& filter, const std::function<bool(const UpdateRecord&)>& visit) const {
        return store_.Each(filter, visit);
    }
    // The heads of open chains (open records no later record went on from), newest first, each
    // with restoreBackup filled in.
    [[nodiscard]] std::expected<std::vector<RecordHead>, Error> OpenHeads() const;
    [[nodiscard]] std::expected<std::optional<UpdateRecord>, Error>
    ById(const std::string& id) const;
    [[nodiscard]] std::expected<std::vector<UpdateRecord>, Error>
    WithBackupNamed(const std::string& name) const;
    [[nodiscard]] std::expected<std::vector<UpdateRecord>, Error>
    BackupsForTable(const std::string& tableCrc32, const std::string& tableHex, size_t limit) const;

    // Records the start of an update; gives its id (the record's own when it has one, so that
    // the user's history and the machine's record name it alike).
    [[nodiscard]] std::expected<std::string, Error> Begin(UpdateRecord record);
    // How far the update got: sector `reached` of its plan started, or done. Written before the
    // flash is touched further, so the record never says less than the flash shows.
    [[nodiscard]] std::expected<void, Error> Mark(const std::string& id, int reached, bool done);
    // Records the end. An end that left the flash whole closes the chain it ended; in the
    // machine's record its records go. Other bridges' records stay.
    [[nodiscard]] std::expected<void, Error> Finish(const std::string& id, Outcome outcome,
                                                    const std::string& versionAfter,
                                                    const std::string& tableCrc32After = "");
    // Forgets the closed records started before `before` (UTC, ISO 8601) that no open chain goes
    // back to; how many went.
    [[nodiscard]] std::expected<size_t, Error> Prune(const std::string& before) {
        return store_.Prune(before);
    }
    // The user's word that a record is done with; false when no record has that id.
    [[nodiscard]] std::expected<bool, Error> Forget(const std::string& id);
    // What opening found: an older history imported, or a damaged one set aside.
    [[nodiscard]] const std::vector<UpdateNotice>& Notices() const { return notices_; }
    [[nodiscard]] const std::filesystem::path& Path() const { return store_.Path(); }

  private:
    History(HistoryStore store, bool shared) : store_(std::move(store)), shared_(shared) {}
    // Root's machine record: writes the snapshot other users read; a failure is a notice of
    // kind onFailure.
    void Publish(UpdateNotice::Kind onFailure);
    // Whether the snapshot other users read lists other open records, or other ends of them,
    // than the machine record: a write of it that failed, or a copy from before a migration.
    [[nodiscard]] bool SnapshotBehind() const;
    HistoryStore store_;
    bool shared_ = false;
    std::filesystem::path snapshot_; // set where this process writes the machine record
    std::vector<UpdateNotice> notices_;
};

// The snapshot of the machine record's open records, beside it, that users but root read.
inline constexpr const char* kMachineSnapshot = "machine-open.db";

// A new record id, unique in this process and over processes.
[[nodiscard]] std::string NewRecordId();

} // namespace vtx
