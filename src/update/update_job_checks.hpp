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

// The image step: the image (or backup) as loaded, checked against what it must be before the
// bridge is opened at all (its size, the images this machine may write, a backup unchanged since
// it was recorded, a firmware and not only a table or an erased region, a backup path that is
// free); nothing is read from the bridge yet.
struct CheckedImage {
    Image image;
    // For a restore: the records that say they took this backup.
    std::vector<UpdateRecord> backupRecords;
};
[[nodiscard]] std::expected<CheckedImage, Error> CheckImage(const UpdateRequest& request,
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
