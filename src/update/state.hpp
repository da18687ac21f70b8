// What the tools keep between runs, in the user's state directory: backups and the update
// history that warns about an update that never finished.
#pragma once

#include "base/error.hpp"
#include "protocol/device_access.hpp"
#include "update/lease.hpp"
#include "update/notices.hpp"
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
[[nodiscard]] std::expected<std::filesystem::path, Error> DefaultBackupPath(const BackupName& name,
                                                                            unsigned attempt);

struct UpdateRecord {
    std::string id;
    // The record of the unfinished update this one went on from (the same bridge, found by its
    // flash); empty when there was none. A record that another follows is no longer open.
    std::string follows;
    std::string device;    // the path the update was given
    std::string deviceKey; // DeviceIdentity::Text() of that path: the node, reused by other bridges
    // The bridge's fingerprint: what udev knew of the disk, and the configuration table read
    // before the update (its CRC-32, eight hexadecimal digits). Empty in records written before
    // fingerprints were kept; the version before is versionBefore.
    DiskTags tags;
    std::string tableCrc32;
    // The configuration table this update writes (256 hexadecimal digits), so the flash it
    // leaves can be told from another bridge's; empty in older records.
    std::string targetTable;
    std::string backupCrc32; // of the backup file as written; empty without a backup
    // While the update is open: the CRC-32 of each chunk of the region before it and of its
    // target (ChunkDigest), so that any user can tell the flash it may have left without reading
    // the backup or the image. Dropped once the flash is whole again.
    std::string backupChunks;
    std::string targetChunks;
    // The bridge's configuration table from before the first of a chain of unfinished updates
    // (256 hexadecimal digits): written back by the update that finishes the chain.
    std::string savedTable;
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
    // Written before records carried a fingerprint.
    [[nodiscard]] bool Legacy() const { return tableCrc32.empty(); }
};

// The history file, read and rewritten under an exclusive lock so that two runs do not lose each
// other's records. A damaged file is set aside (renamed with a timestamp), a new one is started,
// and Notices() tells of it.
class History {
  public:
    // The user's own history, in the state directory.
    [[nodiscard]] static std::expected<History, Error> Open();
    // The machine's record of updates that run or did not finish, which every user reads and
    // root alone writes (SharedStateDirectory()/unfinished.json, world-readable). Records of a
    // device go once an update of it finishes.
    [[nodiscard]] static std::expected<History, Error> OpenShared();

    [[nodiscard]] std::expected<std::vector<UpdateRecord>, Error> Records() const;
    // Records the start of an update; gives its id (the record's own when it has one, so that
    // the user's history and the machine's record name it alike).
    [[nodiscard]] std::expected<std::string, Error> Begin(UpdateRecord record);
    // Records the end. In the machine's record, an end that left the flash whole removes the
    // update and the unfinished updates it went on from; other bridges' records stay.
    [[nodiscard]] std::expected<void, Error> Finish(const std::string& id, Outcome outcome,
                                                    const std::string& versionAfter);
    // What the calls so far found: a damaged file set aside (HistorySetAside).
    [[nodiscard]] const std::vector<UpdateNotice>& Notices() const { return notices_; }

  private:
    History(std::filesystem::path path, bool shared) : path_(std::move(path)), shared_(shared) {}
    std::filesystem::path path_;
    bool shared_ = false;
    mutable std::vector<UpdateNotice> notices_;
};

// Where the machine's record lives: $VTXFLASH_SYSTEM_STATE_DIR when set (tests), else
// /var/lib/vtxflash.
[[nodiscard]] std::filesystem::path SharedStateDirectory();

// A new record id, unique in this process and over processes.
[[nodiscard]] std::string NewRecordId();

// The warning for an unfinished update that applies to the device: what may be in the flash, the
// backup, the commands that finish or undo it. With `unchecked` (why the flash could not be
// compared with the record), it says so and offers no undo.
[[nodiscard]] std::string UnfinishedWarning(const std::string& device, const UpdateRecord& record,
                                            const std::string& unchecked = "");

[[nodiscard]] std::string UtcNow(const char* format = "%Y-%m-%dT%H:%M:%SZ");

} // namespace vtx
