// Prepare and back up one update: open the bridge, read its flash, find its records, and plan.
#include "update/update_job.hpp"

#include "base/files.hpp"
#include "base/hex.hpp"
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
#include "update/update_job_checks.hpp"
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

} // namespace

UpdateJob::UpdateJob(Key /*only Prepare makes jobs*/, UpdateRequest request, bool restore,
                     DeviceLease lease, ContextPtr context)
    : request_(std::move(request)), restore_(restore), lease_(std::move(lease)),
      context_(std::move(context)) {}

UpdateJob::~UpdateJob() = default;

double UpdateJob::Percent() const {
    return updater_ ? updater_->Percent() : 0.0;
}

UpdateRequest WriteOf(const JobRequest& job) {
    const auto* restore = std::get_if<RestoreRequest>(&job);
    if (restore == nullptr) {
        return std::get<UpdateRequest>(job);
    }
    const std::string& backup = restore->backup;
    UpdateRequest request;
    request.state = restore->state;
    request.device = restore->device;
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
    request.recording = restore->recording;
    request.keepDays = restore->keepDays;
    return request;
}

std::expected<std::unique_ptr<UpdateJob>, Error>
UpdateJob::Prepare(const DeviceAccess& devices, const JobRequest& asked,
                   const ProgressCallback& onRead) {
    const auto* restore = std::get_if<RestoreRequest>(&asked);
    const UpdateRequest request = WriteOf(asked);
    KnownHistory history = KnownHeads(request.state);
    const std::vector<RecordHead>& heads = history.heads;
    // An update's image, or a restore's backup with the records that took it.
    CheckedBackup checked;
    if (restore != nullptr) {
        checked = VTX_TRY(CheckBackup(request, history));
    } else {
        checked.image = VTX_TRY(CheckImage(request));
    }
    Image& image = checked.image;
    const std::vector<UpdateRecord>& backupRecords = checked.backupRecords;
    auto opened = OpenLeasedBridge(devices, request.device, LeaseMode::Exclusive);
    if (!opened) {
        Error error = std::move(opened.error());
        return std::unexpected(error.kind == ErrorKind::Busy ? std::move(error)
                                                             : NothingChanged(std::move(error)));
    }
    auto job = std::make_unique<UpdateJob>(Key{}, request, restore != nullptr,
                                           std::move(opened->lease), std::move(opened->context));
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
    if (restore == nullptr) {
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
    if (chain && restore == nullptr && plan.earlierUnfinished->imageCrc32 &&
        Crc32Hex(plan.earlierUnfinished->imageCrc32) != plan.image.crc32) {
        // Finishing the cut update with other firmware than it was writing: said before the
        // question, never found out afterwards.
        plan.notices.push_back({.kind = UpdateNotice::Kind::FinishesWithOtherImage,
                                .device = request.device,
                                .path = request.image,
                                .detail = plan.earlierUnfinished->image,
                                .was = Crc32Hex(plan.earlierUnfinished->imageCrc32),
                                .now = plan.image.crc32});
    }

    if (restore != nullptr && restore->foreignTable == ForeignTable::Refuse) {
        VTX_TRY_VOID(
            CheckBackupIsThisBridges(request, plan, table, backupRecords, job->tags_, flash));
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
