// Apply and report one update: its records, the write, and what the flash holds after it.
#include "update/update_job.hpp"

#include "base/files.hpp"
#include "base/hex.hpp"
#include "base/try.hpp"
#include "base/whole_disk.hpp"
#include "firmware/firmware.hpp"
#include "firmware/version.hpp"
#include "protocol/command.hpp"
#include "protocol/crc.hpp"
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
namespace {

// Owns a std::FILE.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

} // namespace

UpdateRecord UpdateJob::RecordOfThisRun() const {
    UpdateRecord record;
    record.id = NewRecordId();
    record.follows = plan_.earlierUnfinished && plan_.earlierUnchecked.empty()
                         ? plan_.earlierUnfinished->id
                     : plan_.earlierUnfinished ? ""
                                               : plan_.finishedRecord;
    record.device = request_.device;
    record.deviceKey = lease_.Identity().Text();
    record.tags = tags_;
    record.tableCrc32 = Crc32OfHex(plan_.tableCrc32);
    record.targetTable = TableHex(target_);
    if (!backup_.empty()) {
        record.backupCrc32 = GetCrc32(current_.data(), static_cast<uint32_t>(current_.size()));
    }
    record.backupSha256 = backup_.empty() ? "" : Sha256Text(current_);
    record.savedTable = savedTable_;
    std::vector<uint8_t> after = current_; // the region as the update leaves it
    std::ranges::copy(target_, after.begin());
    record.backupChunks = ChunkDigest(current_);
    record.targetChunks = ChunkDigest(after);
    std::error_code error;
    const auto absolute = std::filesystem::absolute(request_.image, error);
    record.image = error ? request_.image : absolute.string();
    record.imageCrc32 = Crc32OfHex(plan_.image.crc32);
    record.backup = backup_;
    // Of a mixed flash, or of one that may be: never a restore point.
    record.backupMixed = plan_.earlierUnfinished.has_value();
    record.restoreBackup = RestoreBackup();
    record.large = request_.region == ImageRegion::Large;
    record.unverified = !ReadsBack();
    record.versionBefore = plan_.currentVersion;
    record.chainVersionBefore = ChainVersionBefore();
    // The planner changes plan_.sectors in order and marks each, a sector done once it read
    // back as written. Without the read-back a sector called done may not hold what was
    // written, and the plain writer has no marks: their records keep none, and are matched
    // by the rule alone.
    record.marked = ReadsBack();
    record.planned = record.marked ? plan_.sectors : std::vector<uint32_t>{};
    return record;
}

UpdateReport UpdateJob::Apply(std::stop_token stop, const ProgressCallback& progress) {
    std::vector<UpdateNotice> notices;
    std::optional<UpdateRecorder> recorder;
    std::string unrecorded;
    if (auto begun =
            UpdateRecorder::Begin(request_.state, RecordOfThisRun(), request_.device, notices)) {
        recorder.emplace(std::move(*begun));
    } else {
        unrecorded = begun.error().message;
    }
    if (!recorder) {
        if (request_.recording == Recording::Required) {
            UpdateReport refused;
            refused.outcome = Outcome::FailedUnchanged;
            refused.device = request_.device;
            refused.image = request_.image;
            refused.message = "the update cannot be recorded (" + unrecorded +
                              "), and without the record nothing could warn later that the "
                              "flash was left half written; make room or fix the state "
                              "directory";
            refused.remedy = Remedy::SkipRecord;
            refused.untouched = plan_.sectors;
            // Nothing was changed, so nothing of the run is left: the backup it took goes too.
            if (!backup_.empty()) {
                std::error_code ignored;
                std::filesystem::remove(backup_, ignored);
                refused.message += "; the backup it had taken, " + backup_ + ", was removed";
                backup_.clear();
            }
            refused.versionRead = refused.versionBefore = plan_.currentVersion;
            refused.notices = notices;
            return refused;
        }
        notices.push_back({.kind = UpdateNotice::Kind::NotRecorded,
                           .device = request_.device,
                           .path = "",
                           .detail = unrecorded});
    }

    // Each mark is written before the flash goes further, in both records; a sector is not
    // started while its mark cannot be written to the user's history, so the record never says
    // less than the flash shows.
    const SectorMarks marks = [&](size_t index, SectorMark mark) {
        return !recorder || recorder->Mark(index, mark);
    };
    UpdateReport report = request_.writer == Writer::Plain ? ApplyPlain(progress)
                                                           : ApplyPlanned(stop, progress, marks);
    if (const auto* markFailed = recorder ? &recorder->MarkFailed() : nullptr;
        markFailed != nullptr && *markFailed &&
        (report.outcome == Outcome::Interrupted || report.outcome == Outcome::FailedUnchanged)) {
        // Nobody asked for this stop: the history could not say how far the flash got.
        report.historyStopped = true;
        report.message = "its progress could not be written to the history (" +
                         (*markFailed)->message +
                         "), so it stopped before the next sector; free the disk or end what "
                         "holds the history, then run it again";
    }
    report.notices = std::move(notices);
    report.device = request_.device;
    report.image = request_.image;
    report.shortImage = plan_.shortImage;
    report.large = request_.region == ImageRegion::Large;
    report.plainWriter = request_.writer == Writer::Plain;
    report.restore = restore_;
    report.verified = ReadsBack();
    report.versionRead = plan_.currentVersion;
    report.versionBefore = ChainVersionBefore();
    report.backup = backup_;
    report.restoreBackup = RestoreBackup();
    if (report.outcome == Outcome::Success && !report.verified) {
        CheckConfigTable(report);
        if (report.outcome == Outcome::Success) {
            // Written, not read back: an outcome of its own, kept in the history, so that later
            // runs say the flash was never checked.
            report.outcome = Outcome::Unverified;
        }
    }
    if (report.outcome == Outcome::Success || report.outcome == Outcome::Unverified) {
        if (auto version = ReadFirmwareVersion(*context_)) {
            report.versionAfter = VersionText(*version);
        }
        // A restore puts an older firmware back on purpose.
        if (IsDowngrade(report.versionBefore, report.versionAfter) && !restore_) {
            report.notices.push_back({.kind = UpdateNotice::Kind::Downgrade,
                                      .device = request_.device,
                                      .path = request_.image,
                                      .detail = "",
                                      .was = report.versionBefore,
                                      .now = report.versionAfter});
        }
    }
    CheckTableKept(report);
    const bool tableWritten =
        report.outcome == Outcome::Success || report.outcome == Outcome::Unverified ||
        report.outcome == Outcome::Unchanged || report.outcome == Outcome::TableLost ||
        std::ranges::find(report.completed, 0U) != report.completed.end();
    report.tableCrc32 = tableWritten ? Crc32Text(std::span(target_).first(kConfigTableSize))
                        : report.brokenSector == 0U ? ""
                                                    : plan_.tableCrc32;
    if (recorder) {
        report.recordId = recorder->Id();
        // A run that changed nothing leaves a flash that an earlier unfinished update mixed just
        // as mixed: its chain must keep warning, so the record ends as one that left it mixed.
        const Outcome ended = report.outcome == Outcome::FailedUnchanged && plan_.earlierUnfinished
                                  ? Outcome::FailedChanged
                                  : report.outcome;
        report.recorded =
            recorder->Finish(ended, report.versionAfter, report.tableCrc32, report.notices);
        if (request_.keepDays) {
            recorder->Prune(*request_.keepDays, report.notices);
        }
    }
    return report;
}

std::string UpdateJob::ChainVersionBefore() const {
    if (!plan_.earlierUnfinished || !plan_.earlierUnchecked.empty()) {
        return plan_.currentVersion;
    }
    return plan_.earlierUnfinished->ChainFrom();
}

std::string UpdateJob::RestoreBackup() const {
    if (!plan_.earlierUnfinished) {
        return backup_;
    }
    // Unchecked: the backup may be of a mixed flash, and the earlier one may be another
    // bridge's; neither is offered.
    return plan_.earlierUnchecked.empty() ? plan_.earlierUnfinished->restoreBackup : "";
}

UpdateReport UpdateJob::ApplyPlanned(std::stop_token stop, const ProgressCallback& progress,
                                     const SectorMarks& marks) {
    UpdateReport report;
    if (plan_.NothingToDo()) {
        report.outcome = Outcome::Unchanged;
        if (progress) {
            progress({UpdatePhase::Verifying, 100.0});
        }
        return report;
    }
    updater_->SetProgress(progress);
    // The counts are the change's: the read of the flash before it is not one of them.
    const uint64_t readBefore = updater_->Counts().reads;
    UpdateResult result = updater_->Apply(current_, target_, std::move(stop), marks);
    result.counts.reads -= readBefore;
    report.outcome = result.outcome;
    report.message = std::move(result.message);
    report.completed = std::move(result.completed);
    report.brokenSector = result.brokenSector;
    report.untouched = std::move(result.untouched);
    report.counts = result.counts;
    return report;
}

void UpdateJob::CheckTableKept(UpdateReport& report) const {
    const bool whole = report.outcome == Outcome::Success ||
                       report.outcome == Outcome::Unverified ||
                       report.outcome == Outcome::Unchanged;
    if (!whole || request_.config != ConfigTable::KeepBridges ||
        !IsErased(std::span(target_).first(kConfigTableSize))) {
        return;
    }
    // The firmware is whole, but a bridge without its configuration is no success: said as an
    // outcome of its own wherever the run ends, with the notice that says what to do.
    report.outcome = Outcome::TableLost;
    report.message = "its configuration table at 0x0-0x7F reads as erased (all 0xFF) and no saved "
                     "table of this bridge is known";
    report.notices.push_back({.kind = UpdateNotice::Kind::TableErased,
                              .device = request_.device,
                              .path = "",
                              .detail = ""});
}

void UpdateJob::CheckConfigTable(UpdateReport& report) {
    if (std::find(report.completed.begin(), report.completed.end(), 0U) == report.completed.end()) {
        return; // sector 0 was not written
    }
    std::array<uint8_t, kChunkSize> table{};
    const auto read = FlashChannel(*context_).ReadChunk(0, table);
    if (read && std::equal(table.begin(), table.end(), target_.begin())) {
        return;
    }
    report.outcome = Outcome::FailedChanged;
    report.message = read ? "the configuration table at 0x0-0x7F did not read back as written"
                          : "the configuration table at 0x0-0x7F could not be read back (" +
                                DescribeStatus(read.error().status) + ")";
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
    if (keepTable && bytes.size() >= kConfigTableSize &&
        !std::equal(target_.begin(), target_.begin() + kConfigTableSize, current_.begin())) {
        std::copy_n(target_.begin(), kConfigTableSize, bytes.begin());
        keepTable = false;
    }
    auto snapshot = SealedCopy(bytes);
    std::unique_ptr<std::FILE, FileCloser> file;
    if (snapshot) {
        file.reset(::fdopen(snapshot->Get(), "rb"));
        if (file) {
            (void)snapshot->Release(); // the stream owns it now
        }
    }
    if (!file) {
        report.outcome = Outcome::FailedUnchanged;
        report.message =
            snapshot ? "cannot read the private copy of the image" : snapshot.error().message;
        report.untouched = plan_.sectors;
        return report;
    }

    const WriterOptions options{.config =
                                    keepTable ? ConfigTable::KeepBridges : ConfigTable::TakeFiles,
                                .limit = RegionSize(request_.region),
                                .flashOption = false};
    // The writer counts its own percent from 0; the job's goes on from the read.
    const double read = updater_->Percent();
    const ProgressCallback carried = [&progress, read](const FlashProgress& step) {
        if (progress) {
            progress({step.phase, step.percent >= 100.0
                                      ? 100.0
                                      : read + step.percent * (100.0 - read) / 100.0});
        }
    };
    const auto written =
        WriteFirmwareStream(*context_, file.get(), plan_.image.path.c_str(), options, carried);
    if (written) {
        report.outcome = Outcome::Success;
        report.completed = plan_.sectors;
        report.counts.erases = plan_.sectors.size();
        report.counts.writes = plan_.sectors.size() * (kFlashSectorSize / kChunkSize);
        return report;
    }
    const Error& error = written.error();
    report.message = error.message;
    // A failure outside the flash work (out of memory) changed nothing.
    const FlashPlace place = error.flash.value_or(FlashPlace{});
    const uint32_t failedSector = place.address / kFlashSectorSize * kFlashSectorSize;
    for (uint32_t sector : plan_.sectors) {
        if (!place.changed || sector > failedSector) {
            report.untouched.push_back(sector);
        } else if (sector < failedSector) {
            report.completed.push_back(sector);
        } else if (place.step == FlashStep::ImageRead) {
            report.untouched.push_back(sector); // the read failed before this sector's erase
        } else {
            report.brokenSector = sector;
        }
    }
    report.outcome = place.changed ? Outcome::FailedChanged : Outcome::FailedUnchanged;
    return report;
}

} // namespace vtx
