// One firmware update of one bridge, as every shell runs it: prepare (nothing changed), the
// shell's dialogue, the backup, then apply with a stop request and progress, ending in a report.
#pragma once

#include "base/error.hpp"
#include "firmware/planner.hpp"
#include "protocol/device_access.hpp"
#include "update/config.hpp"
#include "update/image.hpp"
#include "update/lease.hpp"
#include "update/outcome.hpp"
#include "update/state.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

namespace vtx {

enum class Writer : uint8_t {
    Planned, // writes only the sectors that differ, verifies and repairs them
    Plain,   // erases and writes every sector in order; cannot stop between sectors
};
enum class BackupMode : uint8_t { None, Default, ToPath };
// Whether the update must be in the history before anything is erased. Without the record
// nothing can warn later that the flash was left mixed, so skipping it is the user's explicit
// choice.
enum class Recording : uint8_t { Required, Skip };
// Whether a restore may write a backup whose configuration table is another bridge's.
enum class ForeignTable : uint8_t { Refuse, Allow };
// An image of nothing but 0xFF is an erased region, never a firmware: written only when asked.
enum class BlankImage : uint8_t { Refuse, Allow };

struct UpdateRequest {
    std::string device;
    std::string image;
    ImageRegion region = ImageRegion::Normal;
    Oversize oversize = Oversize::Refuse;
    ConfigTable config = ConfigTable::KeepBridges;
    Verification verify = Verification::On;
    Writer writer = Writer::Planned;
    BackupMode backup = BackupMode::Default;
    std::string backupPath; // with BackupMode::ToPath
    Recording recording = Recording::Required;
    BlankImage blank = BlankImage::Refuse;
    // The bridge's flash size as the user states it, in bytes: it stands instead of what the
    // capabilities answer seems to say (whose layout is not known for every bridge).
    std::optional<uint32_t> flashSize;
    // The image as loaded once for many updates (the station): every bridge gets exactly these
    // bytes, whatever happens to the file meanwhile. image then only names it.
    std::shared_ptr<const Image> loaded;
    // The images this machine may write (the configuration's); checked before anything is read
    // from the bridge, never for a restore.
    ImagePolicy images;
    // The configuration's keep-days: closed records older than this go once the run has ended.
    std::optional<uint32_t> keepDays;
    // Where the histories and the default backups are.
    StateLocations state;
};

// A restore: a backup written back onto a device as it stands, its table included, and read back.
// It must be a whole backup of the region, unchanged since it was recorded, and the bridge's own
// unless another bridge's table is allowed on purpose. The flash it replaces is not saved again.
struct RestoreRequest {
    std::string device;
    std::string backup;
    ForeignTable foreignTable = ForeignTable::Refuse;
    Recording recording = Recording::Required;
    std::optional<uint32_t> keepDays; // as an update's
    StateLocations state;
};

// What a job does: an update, or a restore.
using JobRequest = std::variant<UpdateRequest, RestoreRequest>;

// How a job writes: an update's request as it is; a restore's as the write of its backup (its
// region the backup's size, the backup's table, read back, no backup taken first).
[[nodiscard]] UpdateRequest WriteOf(const JobRequest& request);

// What an update is about to do, known before anything is changed.
struct UpdatePlan {
    std::string device;
    Image image;
    std::string currentVersion;    // twelve hexadecimal digits
    std::vector<uint32_t> sectors; // sectors to erase and write, ascending
    uint32_t regionSectors = 0;    // sectors of the target region
    // An earlier update of this bridge that left the flash mixed (found by its flash, at this
    // node or another).
    std::optional<UpdateRecord> earlierUnfinished;
    // Non-empty when earlierUnfinished could not be checked against the flash: why. Then nothing
    // of it (its table, its restore point) is used.
    std::string earlierUnchecked;
    // Unfinished updates recorded at this node that belong to other bridges; they stay theirs,
    // and each shell notes them (OtherBridgeNotice).
    std::vector<UpdateRecord> otherBridges;
    std::string finishedRecord; // an open record whose target the flash holds; this run closes it
    std::string tableCrc32;     // of the configuration table read before the update
    // An update's image shorter than its region: what it holds, what keeps its old contents.
    std::optional<ShortImage> shortImage;
    std::vector<UpdateNotice> notices; // what the shell tells before it asks

    [[nodiscard]] bool NothingToDo() const { return sectors.empty(); }
};

class UpdateJob {
  public:
    // Loads the image, takes the device's exclusive lease, opens it through devices, makes sure a
    // bridge answers (Identify, the version registers with data) and reads the flash once;
    // nothing is changed, and every error says so. onRead sees the progress of the read: the
    // first part of the job's one percent, which Apply carries on from (never back) to 100.
    [[nodiscard]] static std::expected<std::unique_ptr<UpdateJob>, Error>
    Prepare(const DeviceAccess& devices, const JobRequest& request,
            const ProgressCallback& onRead = {});

    // Only Prepare can make the key, so every job went through it.
    class Key {
        friend class UpdateJob;
        Key() = default;
    };
    UpdateJob(Key key, UpdateRequest request, bool restore, DeviceLease lease, ContextPtr context);
    ~UpdateJob();
    UpdateJob(const UpdateJob&) = delete;
    UpdateJob& operator=(const UpdateJob&) = delete;

    [[nodiscard]] const UpdatePlan& Plan() const { return plan_; }
    // How the job writes (WriteOf its request), and whether it is a restore.
    [[nodiscard]] const UpdateRequest& Request() const { return request_; }
    [[nodiscard]] bool Restores() const { return restore_; }
    [[nodiscard]] const DeviceIdentity& Identity() const { return lease_.Identity(); }
    // The job's one percent so far (the read, then the change), 0 to 100.
    [[nodiscard]] double Percent() const;

    // Saves the flash as read into a new file (the default name is made unique, and ends in
    // -mixed after an earlier unfinished update: such a backup is no restore point); gives its
    // path, empty with BackupMode::None.
    [[nodiscard]] std::expected<std::string, Error> Backup();

    // Changes the flash. The planned writer honours stop after a whole, verified sector; the plain
    // writer cannot stop between sectors and ignores it. progress, called on this thread, goes on
    // from where the read left the job's percent and rises to exactly 100 on success. The update is
    // recorded in the history from before its first erase to its end. The lease is held until the
    // job is destroyed.
    [[nodiscard]] UpdateReport Apply(std::stop_token stop, const ProgressCallback& progress);

  private:
    // The backup to restore after this update: the one taken before the first of a chain of
    // unfinished updates, or this update's own.
    [[nodiscard]] std::string RestoreBackup() const;
    // The version before the first update of that chain: what this update goes "from".
    [[nodiscard]] std::string ChainVersionBefore() const;
    // The record this run begins with: what it writes, from which flash, and its restore point.
    [[nodiscard]] UpdateRecord RecordOfThisRun() const;
    [[nodiscard]] UpdateReport ApplyPlanned(std::stop_token stop, const ProgressCallback& progress,
                                            const SectorMarks& marks);
    [[nodiscard]] UpdateReport ApplyPlain(const ProgressCallback& progress);
    // After a write without read-back: the configuration table is read back all the same, so a
    // lost write there never ends as a success.
    void CheckConfigTable(UpdateReport& report);
    // A run that leaves the firmware whole and the bridge's table erased ends as TableLost.
    void CheckTableKept(UpdateReport& report) const;
    // Every sector written is read back: the planned writer with verify on.
    [[nodiscard]] bool ReadsBack() const {
        return request_.writer == Writer::Planned && request_.verify == Verification::On;
    }

    UpdateRequest request_;
    bool restore_ = false;
    DeviceLease lease_;
    ContextPtr context_;
    UpdatePlan plan_;
    std::vector<uint8_t> current_;
    std::vector<uint8_t> target_;
    std::string backup_;
    DiskTags tags_;
    std::string savedTable_; // the bridge's table from before a chain of unfinished updates
    // Read in Prepare, applied in Apply: one progress for the whole job.
    std::unique_ptr<FlashUpdater> updater_;
};

} // namespace vtx
