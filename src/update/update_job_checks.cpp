// The checks an update or a restore makes before it writes: the image or backup as loaded, the
// backup file a restore writes back and the place a backup is saved to, and whether a backup is
// this bridge's.
#include "update/update_job_checks.hpp"

#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/try.hpp"
#include "protocol/crc.hpp"
#include "update/bridge_match.hpp"
#include "update/digest.hpp"

#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace vtx {
namespace {

// A backup must be a whole region, as every backup the tools take is: anything else (a file cut
// short, another file named by mistake) would replace a few sectors and leave the rest old.
std::expected<void, Error> CheckBackupSize(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return std::unexpected(Error{ErrorKind::File, errno,
                                     "cannot read the backup " + path + ": " + ErrnoText(errno) +
                                         "; check the path; nothing was changed"});
    }
    const auto size = static_cast<uint64_t>(info.st_size);
    if (!S_ISREG(info.st_mode) || (size != kImageLimit && size != kLargeImageLimit)) {
        return std::unexpected(Error{
            ErrorKind::Usage, 0,
            "the backup " + path + " is " +
                (S_ISREG(info.st_mode) ? std::to_string(size) + " bytes" : "not a regular file") +
                ", and a backup of the flash is exactly " + std::to_string(kImageLimit) + " or " +
                std::to_string(kLargeImageLimit) +
                " bytes: it is not one, or it was cut short; nothing was changed"});
    }
    // What restore writes to the bridge must be the caller's (or root's) and writable by its
    // owner alone: another user could otherwise have put anything there.
    if (!TrustedByCaller(info)) {
        return std::unexpected(Error{
            ErrorKind::Usage, 0,
            "the backup " + path + " " + OwnerAndMode(info) +
                ": another user may have written it, so it is not written to a bridge; check "
                "it, copy it to a file of your own that only you can write, and restore that; "
                "nothing was changed"});
    }
    return {};
}

// A recorded backup must read as it was written.
std::expected<void, Error> CheckBackupCrc(const std::vector<UpdateRecord>& records,
                                          const Image& backup) {
    // The SHA-256 where the record has one: a file made to the recorded size and CRC-32 by
    // another user who could replace the backup must not be written to the bridge.
    std::string digest;
    for (const auto& record : records) {
        if (record.backupSha256.empty() || !SameFile(record.backup, backup.path)) {
            continue;
        }
        if (digest.empty()) {
            digest = Sha256Text(backup.bytes);
        }
        if (digest != record.backupSha256) {
            return std::unexpected(Error{
                ErrorKind::Usage, 0,
                "the backup " + backup.path + " has changed since it was taken at " +
                    record.started + " (SHA-256 " + digest + ", recorded " + record.backupSha256 +
                    "): it was changed or replaced, and is not that backup any more; nothing "
                    "was changed"});
        }
    }
    for (const auto& record : records) {
        if (record.backupCrc32 && SameFile(record.backup, backup.path) &&
            Crc32Hex(*record.backupCrc32) != backup.crc32) {
            return std::unexpected(
                Error{ErrorKind::Usage, 0,
                      "the backup " + backup.path + " has changed since it was taken (CRC-32 " +
                          backup.crc32 + ", recorded " + Crc32Hex(record.backupCrc32) + " at " +
                          record.started +
                          "); it is not that backup any more; nothing was "
                          "changed"});
        }
    }
    return {};
}

} // namespace

// The directory a backup is written into must be the caller's (or root's) and writable by its
// owner alone (or sticky, as /tmp is): another user could otherwise replace the backup.
std::expected<void, Error> CheckBackupDirectory(const std::string& path) {
    std::filesystem::path directory = std::filesystem::path(path).parent_path();
    if (directory.empty()) {
        directory = ".";
    }
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) {
        return {}; // the write says what is wrong
    }
    const bool others = (info.st_mode & 022) != 0 && (info.st_mode & S_ISVTX) == 0;
    if (!OwnedByCallerOrRoot(info) || others) {
        return std::unexpected(Error{
            .kind = ErrorKind::File,
            .errnum = EPERM,
            .message = "the backup's directory " + directory.string() + " " + OwnerAndMode(info) +
                       ": another user could replace the backup there; name a file in a "
                       "directory of your own; nothing was changed",
            .remedy = Remedy::BackupPath});
    }
    return {};
}

namespace {

// An image of no more than the table would erase sector 0 and leave no firmware behind it.
std::expected<void, Error> CheckHoldsFirmware(const std::string& path, const Image& image) {
    if (image.bytes.size() > kConfigTableSize) {
        return {};
    }
    return std::unexpected(
        Error{ErrorKind::Usage, 0,
              "image " + path + " is " + std::to_string(image.bytes.size()) +
                  " bytes, all inside the configuration table (bytes 0-127): it holds no firmware. "
                  "An image holds the firmware from address 0: 129 to " +
                  std::to_string(RegionSize(ImageRegion::Normal)) + " bytes (" +
                  std::to_string(RegionSize(ImageRegion::Large)) +
                  " in the large region); nothing was changed"});
}

} // namespace

std::expected<Image, Error> CheckImage(const UpdateRequest& request) {
    // The station's image was read once for every bridge; others are read here.
    Image image = request.loaded
                      ? *request.loaded
                      : VTX_TRY(LoadImage(request.image, request.region, request.oversize));
    VTX_TRY_VOID(CheckImageAllowed(request.images, request.image, image.bytes));
    VTX_TRY_VOID(CheckHoldsFirmware(request.image, image));
    if (request.blank == BlankImage::Refuse &&
        std::ranges::all_of(image.bytes, [](uint8_t b) { return b == 0xFF; })) {
        // The version would then read ffffffffffff: an erased region copied, or a file never
        // filled, is no firmware.
        return std::unexpected(
            Error{.kind = ErrorKind::Usage,
                  .message = "image " + request.image + " is blank: all " +
                             std::to_string(image.bytes.size()) +
                             " bytes are 0xFF, as an erased flash reads, and hold no firmware; "
                             "nothing was changed",
                  .remedy = Remedy::AllowBlank});
    }
    if (request.backup == BackupMode::ToPath) {
        struct stat info {};
        if (::lstat(request.backupPath.c_str(), &info) == 0) {
            return std::unexpected(Error{ErrorKind::Exists, EEXIST,
                                         "backup " + request.backupPath +
                                             " exists; choose a new path (a backup never "
                                             "replaces a file)"});
        }
    }
    return image;
}

std::expected<CheckedBackup, Error> CheckBackup(const UpdateRequest& request,
                                                const KnownHistory& history) {
    VTX_TRY_VOID(CheckBackupSize(request.image));
    CheckedBackup checked{.image =
                              VTX_TRY(LoadImage(request.image, request.region, request.oversize)),
                          // The records that say they took this backup: its recorded CRC-32, and
                          // whose table it holds.
                          .backupRecords = RecordsOfBackup(history, request.image)};
    VTX_TRY_VOID(CheckBackupCrc(checked.backupRecords, checked.image));
    VTX_TRY_VOID(CheckHoldsFirmware(request.image, checked.image));
    return checked;
}

// The restore step: a backup whose table is not this bridge's is another bridge's, and writing
// it would replace this bridge's configuration. Its own is the same table, an erased one, the
// backup of the chain of unfinished updates found on the flash, or the backup of a record that
// fits the flash.
std::expected<void, Error> CheckBackupIsThisBridges(const UpdateRequest& request,
                                                    const UpdatePlan& plan,
                                                    std::span<const uint8_t> table,
                                                    const std::vector<UpdateRecord>& backupRecords,
                                                    const DiskTags& tags, FlashView& flash) {
    const bool chain = plan.earlierUnfinished && plan.earlierUnchecked.empty();
    const auto backupTable = std::span<const uint8_t>(plan.image.bytes).first(kConfigTableSize);
    bool own = std::ranges::equal(backupTable, table) || IsErased(table) ||
               (chain && (SameFile(plan.earlierUnfinished->restoreBackup, request.image) ||
                          SameFile(plan.earlierUnfinished->backup, request.image)));
    for (const auto& record : backupRecords) {
        if (!own && SameFile(record.backup, request.image)) {
            const Fit fit = FitOf(record, tags, flash).fit;
            own = fit == Fit::Applies || fit == Fit::Finished;
        }
    }
    if (!own) {
        return std::unexpected(
            Error{.kind = ErrorKind::Usage,
                  .message = "the configuration table in " + request.image + " (CRC-32 " +
                             Crc32Text(backupTable) + ") is not the one on " + request.device +
                             " (CRC-32 " + plan.tableCrc32 +
                             "): the backup is another bridge's, and writing it would replace "
                             "this bridge's configuration; nothing was changed",
                  .remedy = Remedy::ForeignTable});
    }
    return {};
}

} // namespace vtx
