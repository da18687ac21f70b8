// The update engine: prepare, back up, apply, report; and the verify and backup jobs.
#include "update/engine.hpp"

#include "base/files.hpp"
#include "firmware/firmware.hpp"
#include "firmware/version.hpp"
#include "protocol/command.hpp"
#include "protocol/crc.hpp"
#include "protocol/status.hpp"
#include "update/device.hpp"
#include "update/notices.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sys/stat.h>
#include <thread>

namespace vtx {
namespace {

// Updates a bridge's flash from an image file, and also compares or saves that flash without
// writing to it. An update is one UpdateJob: Prepare takes the exclusive lease, reads the flash
// into current_ and builds target_ and the plan; Backup saves current_; Apply writes and returns a
// report. Backup has to run before Apply, which puts backup_ in the history record and the report.
// Apply hands the work to one of two writers, and both describe the result as completed, broken
// and untouched sectors. VerifyFlash and BackupFlash are single calls under a shared lease.
constexpr unsigned kBackupNameAttempts = 100;
// The capabilities answer: the flash size in KiB stands at bytes 18 and 19, high byte first.
constexpr size_t kCapabilitiesSize = 47;
constexpr size_t kCapabilitiesFlashKiB = 18;

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// Eight lower-case digits with leading zeros, so a checksum of 0x1A2B becomes "00001a2b" and texts
// of equal checksums compare equal.
std::string Crc32Text(std::span<const uint8_t> bytes) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x",
                  GetCrc32(bytes.data(), static_cast<uint32_t>(bytes.size())));
    return text;
}

// The limit comes from the region, not from the image's length, so reading the current flash
// covers the whole region even for a short image.
PlanOptions PlanFor(ImageRegion region, ConfigTable config, Verification verify) {
    PlanOptions plan;
    plan.limit = RegionSize(region);
    plan.config = config;
    plan.verify = verify;
    return plan;
}

// The version, read only when every register answered with data: a disk whose acknowledgement
// sector merely looks like a bridge's gives no data and is refused here.
std::expected<std::string, Error> CurrentVersion(CommandContext& context,
                                                 const std::string& device) {
    const auto version = ReadFirmwareVersion(context);
    if (version) {
        return VersionText(*version);
    }
    const auto& error = version.error();
    // Status 0 means success elsewhere, so it must be caught before CommandError. Here it means an
    // acknowledgement that carried no value, which is taken as no bridge rather than as a refusal.
    if (error.status == 0) {
        return std::unexpected(Error{ErrorKind::NoBridge, 0,
                                     device + ": register " + Hex(error.reg) +
                                         " was acknowledged without its value (status 0x00), so "
                                         "no bridge is known to answer; nothing was changed"});
    }
    return std::unexpected(
        CommandError(context, device, "reading register " + Hex(error.reg), error.status));
}

// The flash size the bridge reports in its capabilities, in bytes. Asked before anything is
// erased, so that a region the flash cannot hold is refused while the flash is untouched.
std::expected<uint32_t, Error> ReportedFlashSize(CommandContext& context,
                                                 const std::string& device) {
    std::array<uint8_t, kCapabilitiesSize> answer{};
    const uint32_t status = WithRetries([&] {
        // A zero result alone does not show that answer was filled: the acknowledgement must also
        // be STATUS_BRIDGE_20. Turning the other case into kNoDataStatus makes it a failure for
        // the retry rule and for the check below, so the zeros in answer are not read as a flash
        // of 0 KiB.
        const uint32_t result = IFCmdGetCapabilities(context, kCascadeAll, kCascadeAll, answer);
        return result == 0 && context.AckStatus != STATUS_BRIDGE_20 ? kNoDataStatus : result;
    });
    if (status != 0) {
        Error error = CommandError(context, device, "GetCapabilities", status);
        error.message += "; nothing was changed";
        return std::unexpected(error);
    }
    // Bytes 0x02 and 0x00 give 512 KiB, returned as 524288. The largest answer, 65535 KiB, still
    // fits 32 bits once it is multiplied by 1024.
    const uint32_t kib = (static_cast<uint32_t>(answer[kCapabilitiesFlashKiB]) << 8U) |
                         answer[kCapabilitiesFlashKiB + 1];
    return kib * 1024U;
}

// The configuration table from the backup an earlier update took, when it can be read.
std::optional<std::array<uint8_t, kConfigTableSize>> SavedConfigTable(const UpdateRecord& record) {
    if (record.backup.empty()) {
        return std::nullopt;
    }
    // The larger limit serves backups of both regions, since the table is at the very start of
    // either. A backup that is gone, unreadable or shorter than the table gives nullopt, and
    // Prepare then leaves the target as built.
    const auto backup = ReadRegularFile(record.backup, kLargeImageLimit, "backup");
    if (!backup || backup->bytes.size() < kConfigTableSize) {
        return std::nullopt;
    }
    std::array<uint8_t, kConfigTableSize> table{};
    std::copy_n(backup->bytes.begin(), kConfigTableSize, table.begin());
    return table;
}

// These words are what Apply hands to History::Finish as the record's result. FailedChanged is
// stored as plain "failed", which is also the answer for a value outside the enumeration.
const char* RecordResult(UpdateEnd end) {
    switch (end) {
    case UpdateEnd::Success:
        return "success";
    case UpdateEnd::Unchanged:
        return "unchanged";
    case UpdateEnd::FailedUnchanged:
        return "failed-unchanged";
    case UpdateEnd::FailedChanged:
        return "failed";
    case UpdateEnd::Interrupted:
        return "interrupted";
    }
    return "failed";
}

// Owns a std::FILE.
struct FileCloser {
    // unique_ptr calls its deleter only for a non-null pointer, so fclose is not reached when
    // fdopen gave no stream.
    void operator()(std::FILE* file) const { std::fclose(file); }
};

} // namespace

uint32_t RegionSize(ImageRegion region) {
    return region == ImageRegion::Large ? kLargeImageLimit : kImageLimit;
}

std::expected<Image, Error> LoadImage(const std::string& path, ImageRegion region,
                                      Oversize oversize) {
    const uint32_t limit = RegionSize(region);
    // Asking for one byte more than the limit is enough to notice an oversized file without
    // reading all of it; the full length for the message comes from contents->size.
    auto contents = ReadRegularFile(path, uint64_t{limit} + 1, "image");
    if (!contents) {
        return std::unexpected(contents.error());
    }
    Image image;
    image.path = path;
    image.fileSize = contents->size;
    image.bytes = std::move(contents->bytes);
    if (image.bytes.empty()) {
        return std::unexpected(
            Error{ErrorKind::Usage, 0, "image " + path + " is empty; nothing would be written"});
    }
    if (image.bytes.size() > limit) {
        if (oversize == Oversize::Refuse) {
            // The bytes read stop just past the limit, so the file's own size gives the true
            // excess: a file of 130000 bytes against 126976 is 3024 over. The larger of the two is
            // taken so that the subtraction below cannot wrap when the reported size is smaller
            // than what was read.
            const uint64_t size = std::max<uint64_t>(image.fileSize, image.bytes.size());
            return std::unexpected(
                Error{ErrorKind::Usage, 0,
                      "image " + path + " is " + std::to_string(size) + " bytes, " +
                          std::to_string(size - limit) + " bytes over the limit of " +
                          std::to_string(limit) +
                          (region == ImageRegion::Large ? "" : " (--large allows 126976)") +
                          "; give --truncate to write only its first " + std::to_string(limit) +
                          " bytes"});
        }
        image.bytes.resize(limit);
    }
    // Taken after the cut, so the checksum in the history describes the bytes meant for the flash,
    // not the whole of a truncated file.
    image.crc32 = Crc32Text(image.bytes);
    return image;
}

// Expects ascending sector start addresses and joins neighbours into inclusive ranges. With
// sectors of 0x1000 bytes, 0x0, 0x1000 and 0x3000 become "0x0-0x1FFF, 0x3000": a sector standing
// alone is named by its start only.
std::string SectorRanges(const std::vector<uint32_t>& sectors) {
    std::string text;
    for (size_t i = 0; i < sectors.size();) {
        size_t j = i;
        while (j + 1 < sectors.size() && sectors[j + 1] == sectors[j] + kFlashSectorSize) {
            ++j;
        }
        text += (text.empty() ? "" : ", ") +
                (i == j ? Hex(sectors[i])
                        : Hex(sectors[i]) + "-" + Hex(sectors[j] + kFlashSectorSize - 1));
        i = j + 1;
    }
    return text;
}

// Builds one sentence from the three sector groups, leaving out those that are empty. At most one
// sector can be broken, which is why it is an optional and not a list.
std::string UpdateReport::FlashState() const {
    std::vector<std::string> parts;
    if (!completed.empty()) {
        parts.push_back(SectorRanges(completed) + (completed.size() == 1 ? " holds" : " hold") +
                        " the new image");
    }
    if (brokenSector) {
        parts.push_back(Hex(*brokenSector) + "-" + Hex(*brokenSector + kFlashSectorSize - 1) +
                        " is erased or partly written");
    }
    if (!untouched.empty()) {
        parts.push_back(SectorRanges(untouched) +
                        (untouched.size() == 1 ? " still holds" : " still hold") +
                        " the old firmware");
    }
    std::string text = "State of the flash: ";
    for (size_t i = 0; i < parts.size(); ++i) {
        text += (i == 0 ? "" : "; ") + parts[i];
    }
    return text + ".";
}

std::string UpdateReport::RestoreAdvice(const UpdateRequest& request) const {
    const std::string large = request.region == ImageRegion::Large ? " --large" : "";
    if (backup.empty()) {
        return "No backup was taken. Do not reset or power off the bridge; run the same update "
               "again to finish it:\n  vtxflash update " +
               request.device + " " + request.image + large;
    }
    // The restore command needs --replace-config so that the table inside the backup is written
    // instead of the one now on the flash, and --no-backup so that the half-changed flash is not
    // saved first. An update of the large region has to repeat --large, or the restore would cover
    // only the smaller region.
    return "Do not reset or power off the bridge. Run the same update again to finish it (only "
           "the sectors that differ are written), or restore the backup with:\n  vtxflash update " +
           request.device + " " + backup + " --replace-config --no-backup" + large;
}

// make_unique must be able to call this constructor, so the Key argument, not private access,
// keeps other code from making a job without Prepare's checks.
UpdateJob::UpdateJob(Key /*only Prepare makes jobs*/, UpdateRequest request, DeviceLease lease,
                     ContextPtr context)
    : request_(std::move(request)), lease_(std::move(lease)), context_(std::move(context)) {}

UpdateJob::~UpdateJob() = default;

// Goes from cheap checks to costly ones: the image and backup path before the device is touched,
// the lease before the bridge is opened, version and flash size before the long read. Nothing is
// erased or written here, so an error at any step leaves the flash as it was.
std::expected<std::unique_ptr<UpdateJob>, Error>
UpdateJob::Prepare(const UpdateRequest& request, const ProgressCallback& onRead) {
    auto image = LoadImage(request.image, request.region, request.oversize);
    if (!image) {
        return std::unexpected(image.error());
    }
    if (request.backup == BackupMode::ToPath) {
        struct stat info {};
        // lstat does not follow links, so a dangling symbolic link counts as an existing name too.
        // This is an early answer only: the path can still be taken before Backup runs, and
        // WriteNewFile reports that case.
        if (::lstat(request.backupPath.c_str(), &info) == 0) {
            return std::unexpected(Error{ErrorKind::Exists, EEXIST,
                                         "backup " + request.backupPath +
                                             " exists; choose a new path (a backup never "
                                             "replaces a file)"});
        }
    }
    auto lease = DeviceLease::Acquire(request.device, LeaseMode::Exclusive, "update");
    if (!lease) {
        return std::unexpected(lease.error());
    }
    auto context = OpenBridge(request.device);
    if (!context) {
        Error error = context.error();
        error.message += "; nothing was changed";
        return std::unexpected(error);
    }
    // The job owns the lease from here on and holds it through Backup and Apply. That is what lets
    // current_, read once below, stand for the flash until the writing starts.
    auto job = std::make_unique<UpdateJob>(Key{}, request, std::move(*lease), std::move(*context));
    UpdatePlan& plan = job->plan_;
    plan.device = request.device;
    plan.image = std::move(*image);
    // A history that cannot be opened does not stop the update; earlierUnfinished then stays empty
    // and no saved table is looked for.
    if (auto history = History::Open()) {
        plan.earlierUnfinished = history->Unfinished(request.device, &job->lease_.Identity());
    }
    auto version = CurrentVersion(*job->context_, request.device);
    if (!version) {
        return std::unexpected(version.error());
    }
    plan.currentVersion = *version;
    auto flashSize = ReportedFlashSize(*job->context_, request.device);
    if (!flashSize) {
        return std::unexpected(flashSize.error());
    }
    // A region exactly as large as the flash is accepted. This has to come before the read and any
    // erase, because sectors past the end of the flash cannot be held.
    if (const uint32_t region = RegionSize(request.region); region > *flashSize) {
        return std::unexpected(
            Error{ErrorKind::Usage, 0,
                  request.device + ": the image region 0x0-" + Hex(region - 1) + " (" +
                      std::to_string(region) + " bytes) does not fit the bridge's flash of " +
                      std::to_string(*flashSize) + " bytes" +
                      (request.region == ImageRegion::Large ? "; update without --large" : "") +
                      "; nothing was changed"});
    }

    FlashUpdater reader(*job->context_, PlanFor(request.region, request.config, request.verify),
                        onRead);
    auto current = reader.ReadCurrent();
    if (!current) {
        return std::unexpected(
            Error{ErrorKind::Bridge, 0,
                  request.device + ": " + current.error() + "; nothing was changed"});
    }
    // These bytes serve three purposes: the content of the backup, the source of the bridge's own
    // table, and the base against which changed sectors are found.
    job->current_ = std::move(*current);
    job->target_ = BuildTarget(plan.image.bytes, job->current_, request.config);
    if (request.config == ConfigTable::KeepBridges && plan.earlierUnfinished) {
        // The earlier update may have broken the table; the one it saved first is the bridge's.
        if (const auto saved = SavedConfigTable(*plan.earlierUnfinished);
            saved && !std::equal(saved->begin(), saved->end(), job->current_.begin())) {
            // Changing target_ and not current_ keeps the backup true to the flash. It also makes
            // the first sector differ, so SectorsToChange below picks it up even when the rest of
            // that sector already matches.
            std::copy(saved->begin(), saved->end(), job->target_.begin());
            Warn("the configuration table on " + request.device +
                 " is not the one saved before the earlier unfinished update; the saved table "
                 "from " +
                 plan.earlierUnfinished->backup + " is written back");
        }
    }
    plan.regionSectors = static_cast<uint32_t>(job->target_.size() / kFlashSectorSize);
    // The plain writer goes over the whole region, so its plan lists each sector, equal or not.
    // The other writer's plan holds only sectors that differ and may be empty, which ApplyPlanned
    // reports as Unchanged.
    if (request.writer == Writer::Plain) {
        for (uint32_t address = 0; address < job->target_.size(); address += kFlashSectorSize) {
            plan.sectors.push_back(address);
        }
    } else {
        plan.sectors = SectorsToChange(job->target_, job->current_);
    }
    return job;
}

// Saves the flash as Prepare read it, without another read of the device. An empty string means
// that no backup was asked for; backup_ is set only once the file has been written, so a failed
// attempt is not named in the record or the advice.
std::expected<std::string, Error> UpdateJob::Backup() {
    if (request_.backup == BackupMode::None) {
        return std::string();
    }
    if (request_.backup == BackupMode::ToPath) {
        if (auto written = WriteNewFile(request_.backupPath, current_, "backup"); !written) {
            return std::unexpected(written.error());
        }
        backup_ = request_.backupPath;
        return backup_;
    }
    // A name that is taken (two updates in one second) steps on to the next one.
    for (unsigned attempt = 0; attempt < kBackupNameAttempts; ++attempt) {
        auto path = DefaultBackupPath(request_.device, attempt);
        if (!path) {
            return std::unexpected(path.error());
        }
        auto written = WriteNewFile(path->string(), current_, "backup");
        if (written) {
            backup_ = path->string();
            return backup_;
        }
        // Only a taken name is worth another attempt. Any other failure, such as a full disk,
        // would meet the next name as well and is returned at once.
        if (written.error().kind != ErrorKind::Exists) {
            return std::unexpected(written.error());
        }
    }
    return std::unexpected(Error{ErrorKind::File, EEXIST,
                                 "no free backup name in the state directory; give --backup FILE"});
}

// The record is begun before the first write, so an update that is cut off leaves an open record
// for the next Prepare to find. Failing to record only warns; the update still runs.
UpdateReport UpdateJob::Apply(std::stop_token stop, const ProgressCallback& progress) {
    std::optional<History> history;
    std::string recordId;
    if (auto opened = History::Open()) {
        UpdateRecord record;
        record.device = request_.device;
        record.deviceKey = lease_.Identity().Text();
        std::error_code error;
        // A relative path would lose its meaning once a later command runs in another directory.
        // If it cannot be made absolute, the path is recorded as it was given.
        const auto absolute = std::filesystem::absolute(request_.image, error);
        record.image = error ? request_.image : absolute.string();
        record.imageCrc32 = plan_.image.crc32;
        record.backup = backup_;
        record.large = request_.region == ImageRegion::Large;
        if (auto id = opened->Begin(record)) {
            recordId = *id;
            // history is filled only after Begin succeeded, so finding it set further down also
            // means that recordId is valid.
            history.emplace(std::move(*opened));
        } else {
            Warn("the update will not be recorded: " + id.error().message);
        }
    } else {
        Warn("the update will not be recorded: " + opened.error().message);
    }

    UpdateReport report =
        request_.writer == Writer::Plain ? ApplyPlain(progress) : ApplyPlanned(stop, progress);
    // A planned update with verification on skips this extra read. It has to run before Finish
    // below, since it can turn a success into a failure and the record must carry the final
    // result.
    if (report.end == UpdateEnd::Success &&
        (request_.writer == Writer::Plain || request_.verify == Verification::Off)) {
        CheckConfigTable(report);
    }
    report.backup = backup_;
    if (history) {
        if (auto finished = history->Finish(recordId, RecordResult(report.end)); finished) {
            report.recorded = true;
        } else {
            Warn("the end of the update was not recorded: " + finished.error().message);
        }
    }
    if (report.end == UpdateEnd::Success) {
        // A version that cannot be read leaves newVersion unset and does not turn the finished
        // update into a failure.
        if (auto version = ReadFirmwareVersion(*context_)) {
            report.newVersion = VersionText(*version);
        }
    }
    return report;
}

// Only this writer is given the stop token, so a stop request has no effect on a plain update once
// it has started.
UpdateReport UpdateJob::ApplyPlanned(std::stop_token stop, const ProgressCallback& progress) {
    UpdateReport report;
    if (plan_.NothingToDo()) {
        report.end = UpdateEnd::Unchanged;
        if (progress) {
            // No updater runs in this case, so the callback is told of completion here; otherwise
            // a progress display would stay where it was.
            progress({UpdatePhase::Verifying, 100.0});
        }
        return report;
    }
    FlashUpdater updater(*context_, PlanFor(request_.region, request_.config, request_.verify),
                         progress);
    // Works from the current_ and target_ fixed in Prepare, so a table restored from an earlier
    // backup reaches the flash as part of target_.
    UpdateResult result = updater.Apply(current_, target_, std::move(stop));
    report.message = std::move(result.message);
    report.completed = std::move(result.completed);
    report.brokenSector = result.brokenSector;
    report.untouched = std::move(result.untouched);
    report.counts = result.counts;
    switch (result.outcome) {
    case UpdateOutcome::Success:
        report.end = UpdateEnd::Success;
        break;
    case UpdateOutcome::Interrupted:
        report.end = UpdateEnd::Interrupted;
        break;
    case UpdateOutcome::FailedUnchanged:
        report.end = UpdateEnd::FailedUnchanged;
        break;
    case UpdateOutcome::FailedChanged:
        report.end = UpdateEnd::FailedChanged;
        break;
    }
    return report;
}

// Reads the first chunk back and compares it with target_, not with the image, because the table
// may be the bridge's own or a saved one.
void UpdateJob::CheckConfigTable(UpdateReport& report) {
    if (std::find(report.completed.begin(), report.completed.end(), 0U) == report.completed.end()) {
        return; // sector 0 was not written
    }
    std::array<uint8_t, kChunkSize> table{};
    const uint32_t status = ReadFlashChunk(*context_, 0, table, false);
    if (status == 0 && std::equal(table.begin(), table.end(), target_.begin())) {
        return;
    }
    report.end = UpdateEnd::FailedChanged;
    report.message = status == 0
                         ? "the configuration table at 0x0-0x7F did not read back as written"
                         : "the configuration table at 0x0-0x7F could not be read back (" +
                               DescribeStatus(status) + ")";
    // Sector 0 moves from completed to broken, which keeps each sector in a single group and lets
    // FlashState tell the user that it is damaged.
    std::erase(report.completed, 0U);
    report.brokenSector = 0;
}

UpdateReport UpdateJob::ApplyPlain(const ProgressCallback& progress) {
    UpdateReport report;
    // The writer reads a private, sealed copy: a change to the file during the update never
    // reaches the flash.
    // The writer keeps the table it finds on the bridge, unless the engine chose another one (the
    // table saved before an earlier update that did not finish): then the copy carries it.
    bool keepTable = request_.config == ConfigTable::KeepBridges;
    std::vector<uint8_t> bytes = plan_.image.bytes;
    // The tables of target_ and current_ differ under KeepBridges when Prepare put a saved table
    // in place. The copy then carries that table and keepTable is switched off, since the writer
    // would otherwise put back the one it finds on the bridge.
    if (keepTable && bytes.size() >= kConfigTableSize &&
        !std::equal(target_.begin(), target_.begin() + kConfigTableSize, current_.begin())) {
        std::copy_n(target_.begin(), kConfigTableSize, bytes.begin());
        keepTable = false;
    }
    auto snapshot = SealedCopy(bytes);
    std::unique_ptr<std::FILE, FileCloser> file;
    if (snapshot) {
        // fdopen takes over the descriptor only when it succeeds. Until Release, snapshot still
        // owns it and closes it on failure; without Release it would be closed twice.
        file.reset(::fdopen(snapshot->Get(), "rb"));
        if (file) {
            (void)snapshot->Release(); // the stream owns it now
        }
    }
    if (!file) {
        report.end = UpdateEnd::FailedUnchanged;
        // A valid snapshot at this point means that fdopen failed; otherwise the copy itself did.
        // Neither has touched the flash, so the whole plan is reported as untouched.
        report.message =
            snapshot ? "cannot read the private copy of the image" : snapshot.error().message;
        report.untouched = plan_.sectors;
        return report;
    }

    // Reset before the poller starts, or its first report could show the value left by an earlier
    // update in this process.
    UpdatePro = 0;
    // Declared outside the block so that it outlives the poller. The jthread's destructor at the
    // end of the block requests a stop and joins, so no Writing report from the poller can come
    // after the final 100 below.
    std::expected<void, FirmwareFault> written;
    {
        // The writer advances only UpdatePro; the poller turns it into progress.
        std::jthread poller([&](std::stop_token done) {
            while (!done.stop_requested()) {
                if (progress) {
                    // This call comes from the poller's thread while the writer runs on the
                    // caller's, so the callback must cope with that.
                    progress({UpdatePhase::Writing, UpdatePro.load()});
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        written = WriteFirmwareStream(*context_, file.get(), plan_.image.path.c_str(), keepTable,
                                      request_.region == ImageRegion::Large, false);
    }
    if (written) {
        if (progress) {
            progress({UpdatePhase::Writing, 100.0});
        }
        report.end = UpdateEnd::Success;
        report.completed = plan_.sectors;
        return report;
    }
    const FirmwareFault& fault = written.error();
    report.message = fault.Describe(plan_.image.path);
    // Rounds the fault's address down to the start of its sector: with sectors of 0x1000 bytes,
    // 0x2345 gives 0x2000.
    const uint32_t failedSector = fault.address / kFlashSectorSize * kFlashSectorSize;
    for (uint32_t sector : plan_.sectors) {
        // The split relies on sectors being written in ascending order: those below the failed one
        // are done and those above were not reached. If the flash was not changed at all, the
        // address does not matter and each sector is untouched.
        if (!fault.flashChanged || sector > failedSector) {
            report.untouched.push_back(sector);
        } else if (sector < failedSector) {
            report.completed.push_back(sector);
        } else if (fault.step == FirmwareStep::ReadImage) {
            report.untouched.push_back(sector); // the read failed before this sector's erase
        } else {
            report.brokenSector = sector;
        }
    }
    report.end = fault.flashChanged ? UpdateEnd::FailedChanged : UpdateEnd::FailedUnchanged;
    return report;
}

// Reports the sectors that differ from what an update with the same options would aim for; an
// empty list means a match. Unlike Prepare it does not consult the history, so a table saved
// before an unfinished update plays no part.
std::expected<VerifyReport, Error> VerifyFlash(const std::string& device, const std::string& image,
                                               ImageRegion region, Oversize oversize,
                                               ConfigTable config,
                                               const ProgressCallback& progress) {
    auto loaded = LoadImage(image, region, oversize);
    if (!loaded) {
        return std::unexpected(loaded.error());
    }
    // A shared lease is enough because nothing is written, yet it cannot be held together with an
    // update's exclusive one, so the flash does not change under the read.
    auto lease = DeviceLease::Acquire(device, LeaseMode::Shared, "verify");
    if (!lease) {
        return std::unexpected(lease.error());
    }
    auto context = OpenBridge(device);
    if (!context) {
        return std::unexpected(context.error());
    }
    FlashUpdater reader(**context, PlanFor(region, config, Verification::Off), progress);
    auto current = reader.ReadCurrent();
    if (!current) {
        return std::unexpected(Error{ErrorKind::Bridge, 0, device + ": " + current.error()});
    }
    const auto target = BuildTarget(loaded->bytes, *current, config);
    return VerifyReport{SectorsToChange(target, *current)};
}

std::expected<uint32_t, Error> BackupFlash(const std::string& device, const std::string& path,
                                           ImageRegion region) {
    // The file comes first, so a path that is taken or cannot be written is refused before the
    // device is opened and a long read is spent on it.
    auto file = NewFile::Create(path, "backup");
    if (!file) {
        return std::unexpected(file.error());
    }
    auto lease = DeviceLease::Acquire(device, LeaseMode::Shared, "backup");
    if (!lease) {
        return std::unexpected(lease.error());
    }
    auto context = OpenBridge(device);
    if (!context) {
        return std::unexpected(context.error());
    }
    auto read =
        ReadFirmwareInto(**context, file->Fd(), path.c_str(), region == ImageRegion::Large, false);
    if (!read) {
        const FirmwareFault& fault = read.error();
        // One call both reads the flash and writes the file, so the failed step decides whom to
        // blame: the file with its errno, or the bridge.
        if (fault.step == FirmwareStep::WriteFile) {
            return std::unexpected(file->WriteError(fault.errnum));
        }
        return std::unexpected(Error{ErrorKind::Bridge, 0,
                                     "backup of " + device + " failed: " + fault.Describe(path) +
                                         "; no file was created"});
    }
    // The backup counts as made only after Commit succeeds. The returns above leave without it,
    // which is why their message can say that no file was created.
    if (auto committed = file->Commit(); !committed) {
        return std::unexpected(committed.error());
    }
    return RegionSize(region);
}

} // namespace vtx
