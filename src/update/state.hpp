// What the tools keep between runs, in the user's state directory: backups and the update
// history that warns about an update that never finished.
#pragma once

#include "base/error.hpp"
#include "update/lease.hpp"
#include "update/outcome.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vtx {

// $XDG_STATE_HOME/vtxflash, or ~/.local/state/vtxflash, with its backups directory; created when
// missing.
[[nodiscard]] std::expected<std::filesystem::path, Error> StateDirectory();

// backups/<device name>-<UTC time>[-n][-mixed].bin under the state directory; `attempt` > 0 adds
// -n, so that a caller can step past a name that is taken; a backup of a flash known to be mixed
// says so in its name.
enum class BackupContents : uint8_t { Whole, Mixed };
[[nodiscard]] std::expected<std::filesystem::path, Error>
DefaultBackupPath(const std::string& device, unsigned attempt,
                  BackupContents contents = BackupContents::Whole);

struct UpdateRecord {
    std::string id;
    std::string device;    // the path the update was given
    std::string deviceKey; // DeviceIdentity::Text() of that path
    std::string image;
    std::string imageCrc32; // eight hexadecimal digits
    std::string backup;     // empty without a backup
    // The backup was taken of a flash that an earlier unfinished update had left mixed: it is no
    // restore point.
    bool backupMixed = false;
    // The backup to restore: the one taken before the first update of a chain of unfinished
    // updates of the device (empty when that one took none). History::Unfinished fills it in for
    // records written before it was kept.
    std::string restoreBackup;
    bool large = false;  // the update covered the large image region
    std::string started; // UTC, ISO 8601
    std::string ended;   // empty while unfinished
    // The outcome's token as the file holds it (OutcomeToken); empty while unfinished.
    std::string result;
    // The outcome that token names; nullopt while unfinished or for a token this version does not
    // know (which counts as a flash that may be mixed).
    std::optional<Outcome> outcome;
    std::string versionBefore; // empty in records written before versions were kept
    std::string versionAfter;  // empty unless the update succeeded and the version was read

    // True when the flash of the device may hold a mix of old and new firmware after this record.
    [[nodiscard]] bool LeftFlashMixed() const;
};

// The history file, read and rewritten under an exclusive lock so that two runs do not lose each
// other's records. A damaged file is set aside (renamed with a timestamp) with a warning, and a
// new one is started.
class History {
  public:
    // The user's own history, in the state directory.
    [[nodiscard]] static std::expected<History, Error> Open();
    // The machine's record of updates that run or did not finish, which every user reads and
    // root alone writes (SharedStateDirectory()/unfinished.json, world-readable). Records of a
    // device go once an update of it finishes.
    [[nodiscard]] static std::expected<History, Error> OpenShared();

    [[nodiscard]] std::expected<std::vector<UpdateRecord>, Error> Records() const;
    // Records the start of an update; gives its id.
    [[nodiscard]] std::expected<std::string, Error> Begin(UpdateRecord record);
    [[nodiscard]] std::expected<void, Error> Finish(const std::string& id, Outcome outcome,
                                                    const std::string& versionAfter);
    // The latest record of the device (matched by identity, or by path when either has none)
    // when it left the flash mixed, with restoreBackup taken from the first record of the chain
    // of unfinished updates it ends.
    [[nodiscard]] std::optional<UpdateRecord> Unfinished(const std::string& device,
                                                         const DeviceIdentity* identity) const;
    // The backup to put back on the device: the one from before the first update of an
    // unfinished chain when there is one, else the newest backup recorded for the device that
    // is not of a mixed flash; "" when there is none.
    [[nodiscard]] std::string RestorePoint(const std::string& device,
                                           const DeviceIdentity* identity) const;

  private:
    History(std::filesystem::path path, bool shared) : path_(std::move(path)), shared_(shared) {}
    std::filesystem::path path_;
    bool shared_ = false;
};

// Where the machine's record lives: $VTXFLASH_SYSTEM_STATE_DIR when set (tests), else
// /var/lib/vtxflash.
[[nodiscard]] std::filesystem::path SharedStateDirectory();

// The latest update of device that left its flash mixed, from the user's history or else the
// machine's record (an update another user or root ran); nullopt when there is none or neither
// can be read.
[[nodiscard]] std::optional<UpdateRecord> UnfinishedUpdate(const std::string& device);

// The warning for such a record: what may be in the flash, the backup, the commands that finish
// or undo it.
[[nodiscard]] std::string UnfinishedWarning(const std::string& device, const UpdateRecord& record);

[[nodiscard]] std::string UtcNow(const char* format = "%Y-%m-%dT%H:%M:%SZ");

} // namespace vtx
