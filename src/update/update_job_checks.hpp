// The named steps of UpdateJob::Prepare that check before anything is written: the image step,
// the restore step and the backup's place. For the update job alone.
#pragma once

#include "base/error.hpp"
#include "protocol/device_access.hpp"
#include "store/record.hpp"
#include "update/bridge_match.hpp"
#include "update/image.hpp"
#include "update/update_job.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vtx {

// The image step of an update, before the bridge is opened at all: the image read (or the
// station's, read once), one this machine may write, a firmware and not only a table, not an
// erased region unless asked, and a backup path that is free.
[[nodiscard]] std::expected<Image, Error> CheckImage(const UpdateRequest& request);

// The backup step of a restore, before the bridge is opened at all: a whole backup of a region,
// unchanged since it was recorded (its records' CRC-32), a firmware and not only a table; with
// the records that say they took it.
struct CheckedBackup {
    Image image;
    std::vector<UpdateRecord> backupRecords;
};
[[nodiscard]] std::expected<CheckedBackup, Error> CheckBackup(const UpdateRequest& request,
                                                              const KnownHistory& history);

// The restore step: a backup whose table is not this bridge's is another bridge's, and writing
// it would replace this bridge's configuration. Its own is the same table, an erased one, the
// backup of the chain of unfinished updates found on the flash, or the backup of a record that
// fits the flash. table is the bridge's as read.
[[nodiscard]] std::expected<void, Error> CheckBackupIsThisBridges(
    const UpdateRequest& request, const UpdatePlan& plan, std::span<const uint8_t> table,
    const std::vector<UpdateRecord>& backupRecords, const DiskTags& tags, FlashView& flash);

// The directory a backup is written into must be the caller's (or root's) and writable by its
// owner alone (or sticky, as /tmp is): another user could otherwise replace the backup.
[[nodiscard]] std::expected<void, Error> CheckBackupDirectory(const std::string& path);

} // namespace vtx
