// Prepare and back up one update: the checks of the image, the backup and the bridge, and the plan.
#include "update/update_job.hpp"

#include "base/files.hpp"
#include "base/try.hpp"
#include "base/whole_disk.hpp"
#include "firmware/firmware.hpp"
#include "firmware/version.hpp"
#include "protocol/command.hpp"
#include "update/bridge_match.hpp"
#include "update/device.hpp"
#include "update/digest.hpp"
#include "update/flash_size.hpp"
#include "update/notices.hpp"
#include "update/update_recorder.hpp"

#include <filesystem>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vtx {

// A backup holds the bridge's flash, its configuration included: its owner's alone.
constexpr mode_t kBackupMode = 0600;
namespace {

constexpr unsigned kBackupNameAttempts = 100;

Error NothingChanged(Error error) {
    error.message += "; nothing was changed";
    return error;
}

PlanOptions PlanFor(const UpdateRequest& request) {
    return PlanOptions{.limit = RegionSize(request.region),
                       .config = request.config,
                       .verify = request.verify,
                       .flashOption = false};
}

// The version, read only when every register answered with data: a disk whose acknowledgement
// sector merely looks like a bridge's gives no data and is refused here.
std::expected<std::string, Error> CurrentVersion(CommandContext& context,
                                                 const std::string& device) {
    const auto version = ReadFirmwareVersion(context);
    if (version) {
        return VersionText(*version);
    }
    const Error& error = version.error();
    if (error.status == STATUS_NO_DATA) {
        return std::unexpected(Error{ErrorKind::NoBridge, 0,
                                     device + ": " +
                                         error.message.substr(error.message.find(' ') + 1) +
                                         " was acknowledged without its value (status 0x00), so "
                                         "no bridge is known to answer; nothing was changed"});
    }
    return std::unexpected(
        NothingChanged(CommandError(context, device, error.message, error.status)));
}

// The capabilities answer with its data; nullopt when the bridge did not give one.
std::optional<CapabilitiesAnswer> AskCapabilities(CommandContext& context) {
    auto answer = FlashChannel(context).Capabilities();
    return answer ? std::optional(*answer) : std::nullopt;
}

// The configuration table from the backup taken before the first of the unfinished updates, when
// it can be read: later backups may hold a table those updates broke.
std::optional<std::array<uint8_t, kConfigTableSize>> SavedConfigTable(const UpdateRecord& record) {
    if (auto saved = ParseTableHex(record.savedTable)) {
        return saved; // kept in the record: no file of another user needs to be read
    }
    if (record.restoreBackup.empty()) {
        return std::nullopt;
    }
    const auto backup = ReadRegularFile(record.restoreBackup, kLargeImageLimit, "backup");
    if (!backup || backup->bytes.size() < kConfigTableSize) {
        return std::nullopt;
    }
    std::array<uint8_t, kConfigTableSize> table{};
    std::copy_n(backup->bytes.begin(), kConfigTableSize, table.begin());
    return table;
}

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
        if (!record.backupCrc32.empty() && SameFile(record.backup, backup.path) &&
            record.backupCrc32 != backup.crc32) {
            return std::unexpected(Error{
                ErrorKind::Usage, 0,
                "the backup " + backup.path + " has changed since it was taken (CRC-32 " +
                    backup.crc32 + ", recorded " + record.backupCrc32 + " at " + record.started +
                    "); it is not that backup any more; nothing was "
                    "changed"});
        }
    }
    return {};
}

} // namespace

UpdateJob::UpdateJob(Key /*only Prepare makes jobs*/, UpdateRequest request, DeviceLease lease,
                     ContextPtr context)
    : request_(std::move(request)), lease_(std::move(lease)), context_(std::move(context)) {}

UpdateJob::~UpdateJob() = default;

double UpdateJob::Percent() const {
    return updater_ ? updater_->Percent() : 0.0;
}

UpdateRequest RestoreRequest(const StateLocations& state, const std::string& device,
                             const std::string& backup, ForeignTable foreignTable) {
    UpdateRequest request;
    request.state = state;
    request.device = device;
    request.image = backup;
    struct stat info {};
    request.region = ::stat(backup.c_str(), &info) == 0 &&
                             static_cast<uint64_t>(info.st_size) == kLargeImageLimit
                         ? ImageRegion::Large
                         : ImageRegion::Normal;
    request.config = ConfigTable::TakeFiles;
    request.verify = Verification::On;
    request.writer = Writer::Planned;
    request.backup = BackupMode::None;
    request.purpose = Purpose::Restore;
    request.foreignTable = foreignTable;
    return request;
}

std::expected<std::unique_ptr<UpdateJob>, Error>
UpdateJob::Prepare(const DeviceAccess& devices, const UpdateRequest& request,
                   const ProgressCallback& onRead) {
    KnownHistory history = KnownHeads(request.state);
    const std::vector<UpdateRecord>& heads = history.heads;
    if (request.purpose == Purpose::Restore) {
        VTX_TRY_VOID(CheckBackupSize(request.image));
    }
    // The station's image was read once for every bridge; others are read here.
    Image image;
    if (request.loaded) {
        image = *request.loaded;
    } else {
        image = VTX_TRY(LoadImage(request.image, request.region, request.oversize));
    }
    if (request.purpose == Purpose::Update) {
        VTX_TRY_VOID(CheckImageAllowed(request.images, request.image, image.bytes));
    }
    // The records that say they took this backup: its recorded CRC-32, and whose table it holds.
    const std::vector<UpdateRecord> backupRecords = request.purpose == Purpose::Restore
                                                        ? RecordsOfBackup(history, request.image)
                                                        : std::vector<UpdateRecord>{};
    if (request.purpose == Purpose::Restore) {
        VTX_TRY_VOID(CheckBackupCrc(backupRecords, image));
    }
    if (image.bytes.size() <= kConfigTableSize) {
        // Such an image would erase sector 0 and leave no firmware behind the table.
        return std::unexpected(Error{
            ErrorKind::Usage, 0,
            "image " + request.image + " is " + std::to_string(image.bytes.size()) +
                " bytes, all inside the configuration table (bytes 0-127): it holds no firmware. "
                "An image holds the firmware from address 0: 129 to " +
                std::to_string(RegionSize(ImageRegion::Normal)) + " bytes (" +
                std::to_string(RegionSize(ImageRegion::Large)) +
                " in the large region); nothing was changed"});
    }
    if (request.purpose == Purpose::Update && request.blank == BlankImage::Refuse &&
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
    auto opened = OpenLeasedBridge(devices, request.device, LeaseMode::Exclusive);
    if (!opened) {
        Error error = std::move(opened.error());
        return std::unexpected(error.kind == ErrorKind::Busy ? std::move(error)
                                                             : NothingChanged(std::move(error)));
    }
    auto job = std::make_unique<UpdateJob>(Key{}, request, std::move(opened->lease),
                                           std::move(opened->context));
    job->tags_ = devices.TagsOf(*job->context_, request.device);
    UpdatePlan& plan = job->plan_;
    plan.device = request.device;
    plan.image = std::move(image);
    plan.currentVersion = VTX_TRY(CurrentVersion(*job->context_, request.device));
    if (const auto others = OtherOpeners(job->context_->Reader->Handle()); !others.empty()) {
        std::string named;
        for (const auto& other : others) {
            named += (named.empty() ? "" : ", ") + std::string("pid ") + std::to_string(other.pid) +
                     " " + other.command;
        }
        plan.notices.push_back({.kind = UpdateNotice::Kind::OtherReaders,
                                .device = request.device,
                                .path = "",
                                .detail = named});
    }
    if (request.region == ImageRegion::Large) {
        const auto check =
            request.flashSize
                ? CheckStatedFlashSize(*request.flashSize, request.region, request.device)
                : CheckFlashSize(AskCapabilities(*job->context_), request.region, request.device);
        if (!check) {
            return std::unexpected(check.error());
        }
        if (*check) {
            plan.notices.push_back({.kind = UpdateNotice::Kind::FlashSizeUnconfirmed,
                                    .device = request.device,
                                    .path = "",
                                    .detail = **check});
        }
    }

    job->updater_ = std::make_unique<FlashUpdater>(*job->context_, PlanFor(request), onRead);
    auto current = job->updater_->ReadCurrent();
    if (!current) {
        Error error = std::move(current.error());
        error.kind = ErrorKind::Bridge; // a bridge answered before: this is its failure
        error.message = request.device + ": " + error.message + "; nothing was changed";
        return std::unexpected(std::move(error));
    }
    job->current_ = std::move(*current);
    const auto table = std::span<const uint8_t>(job->current_).first(kConfigTableSize);
    plan.tableCrc32 = Crc32Text(table);
    if (request.purpose == Purpose::Update) {
        plan.shortImage = ShortImageOf(plan.image.bytes.size(), request.region);
    }

    // What is remembered of this bridge, told from the flash just read (beyond the region read,
    // a record's larger region is read from the bridge).
    const BridgeQuery query{
        .device = request.device, .identity = job->lease_.Identity(), .tags = job->tags_};
    FlashChannel channel(*job->context_);
    FlashView flash = MemoryFlash(job->current_, [&channel](uint32_t address, auto out) {
        return channel.ReadChunk(address, out).has_value();
    });
    BridgeRecords known = FindBridgeRecords(heads, query, flash, history.load);
    for (const auto& record : known.identical) {
        plan.notices.push_back(IdenticalBridgeNotice(record));
    }
    plan.earlierUnfinished = std::move(known.unfinished);
    plan.earlierUnchecked = std::move(known.unchecked);
    plan.otherBridges = std::move(known.otherBridges);
    plan.finishedRecord = std::move(known.finishedId);
    plan.notices.insert(plan.notices.end(), history.notices.begin(), history.notices.end());
    const bool chain = plan.earlierUnfinished && plan.earlierUnchecked.empty();
    if (chain && request.purpose == Purpose::Update &&
        !plan.earlierUnfinished->imageCrc32.empty() &&
        plan.earlierUnfinished->imageCrc32 != plan.image.crc32) {
        // Finishing the cut update with other firmware than it was writing: said before the
        // question, never found out afterwards.
        plan.notices.push_back({.kind = UpdateNotice::Kind::FinishesWithOtherImage,
                                .device = request.device,
                                .path = request.image,
                                .detail = plan.earlierUnfinished->image,
                                .was = plan.earlierUnfinished->imageCrc32,
                                .now = plan.image.crc32});
    }

    if (request.purpose == Purpose::Restore && request.foreignTable == ForeignTable::Refuse) {
        const auto backupTable = std::span<const uint8_t>(plan.image.bytes).first(kConfigTableSize);
        bool own = std::ranges::equal(backupTable, table) || IsErased(table) ||
                   (chain && (SameFile(plan.earlierUnfinished->restoreBackup, request.image) ||
                              SameFile(plan.earlierUnfinished->backup, request.image)));
        for (const auto& record : backupRecords) {
            if (!own && SameFile(record.backup, request.image)) {
                const Fit fit = FitOf(record, job->tags_, flash).fit;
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
    }

    job->target_ = BuildTarget(plan.image.bytes, job->current_, request.config);
    if (request.config == ConfigTable::KeepBridges && chain) {
        // The earlier updates may have broken the table; the one saved before them is the
        // bridge's.
        if (const auto saved = SavedConfigTable(*plan.earlierUnfinished);
            saved && !std::equal(saved->begin(), saved->end(), job->current_.begin())) {
            std::copy(saved->begin(), saved->end(), job->target_.begin());
            plan.notices.push_back({.kind = UpdateNotice::Kind::SavedTableWrittenBack,
                                    .device = request.device,
                                    .path = plan.earlierUnfinished->restoreBackup,
                                    .detail = ""});
        }
    }
    // What the next update of a chain writes back: the table from before its first update.
    if (chain) {
        const auto saved = SavedConfigTable(*plan.earlierUnfinished);
        job->savedTable_ = saved ? TableHex(*saved) : "";
    } else {
        job->savedTable_ = TableHex(table);
    }
    if (request.config == ConfigTable::KeepBridges &&
        IsErased(std::span(job->target_).first(kConfigTableSize))) {
        plan.notices.push_back({.kind = UpdateNotice::Kind::TableErased,
                                .device = request.device,
                                .path = "",
                                .detail = ""});
    }
    plan.regionSectors = static_cast<uint32_t>(job->target_.size() / kFlashSectorSize);
    if (request.writer == Writer::Plain) {
        for (uint32_t address = 0; address < job->target_.size(); address += kFlashSectorSize) {
            plan.sectors.push_back(address);
        }
    } else {
        plan.sectors = SectorsToChange(job->target_, job->current_);
    }
    return job;
}

std::expected<std::string, Error> UpdateJob::Backup() {
    if (request_.backup == BackupMode::None) {
        return std::string();
    }
    if (request_.backup == BackupMode::ToPath) {
        VTX_TRY_VOID(CheckBackupDirectory(request_.backupPath));
        VTX_TRY_VOID(WriteNewFile(request_.backupPath, current_, "backup", kBackupMode));
        backup_ = request_.backupPath;
        return backup_;
    }
    // A name that is taken (two updates in one second) steps on to the next one.
    const BackupName name{.device = request_.device,
                          .version = plan_.currentVersion,
                          .tableCrc32 = plan_.tableCrc32,
                          .contents = plan_.earlierUnfinished && plan_.earlierUnchecked.empty()
                                          ? BackupContents::Mixed
                                          : BackupContents::Whole};
    for (unsigned attempt = 0; attempt < kBackupNameAttempts; ++attempt) {
        const auto path = VTX_TRY(DefaultBackupPath(request_.state, name, attempt));
        auto written = WriteNewFile(path.string(), current_, "backup", kBackupMode);
        if (written) {
            backup_ = path.string();
            return backup_;
        }
        if (written.error().kind != ErrorKind::Exists) {
            return std::unexpected(written.error());
        }
    }
    return std::unexpected(Error{.kind = ErrorKind::File,
                                 .errnum = EEXIST,
                                 .message = "no free backup name in the state directory",
                                 .remedy = Remedy::BackupPath});
}

} // namespace vtx
