// The values of advice: the image checked against its record, an earlier update found, the next
// step after an update.
#include "update/advice.hpp"

#include "base/hex.hpp"
#include "update/image.hpp"

namespace vtx {

ImageNow CheckImageNow(const std::string& path, const std::string& recordedCrc32, bool large) {
    ImageNow now;
    now.recordedCrc32 = recordedCrc32;
    // With no recorded CRC-32 the state stays Unknown and the file is never opened, so a missing
    // image is not reported here.
    if (recordedCrc32.empty()) {
        return now;
    }
    auto image =
        LoadImage(path, large ? ImageRegion::Large : ImageRegion::Normal, Oversize::Truncate);
    if (!image) {
        now.state = ImageNow::State::Unreadable;
        now.why = image.error().message;
        return now;
    }
    now.crc32 = image->crc32;
    // This compares text, not numbers: both sides must spell the CRC-32 in the same digits and
    // letter case, or an unchanged file counts as Changed.
    now.state = now.crc32 == recordedCrc32 ? ImageNow::State::Same : ImageNow::State::Changed;
    return now;
}

EarlierUpdate EarlierUpdateOf(const std::string& device, const UpdateRecord& record,
                              const std::string& unchecked) {
    // The image is loaded from disk on each call, so imageNow holds only for this moment. A
    // non-empty unchecked blanks restoreBackup, whatever the record holds.
    EarlierUpdate earlier{
        .device = device,
        .recordedAt = record.device,
        .started = record.started,
        .result = record.result,
        .image = record.image,
        .large = record.large,
        .imageNow = CheckImageNow(record.image, Crc32Hex(record.imageCrc32), record.large),
        .restoreBackup = unchecked.empty() ? record.restoreBackup : "",
        .unchecked = unchecked};
    // An empty ended keeps the default NeverFinished, even if a result is present. Known outcomes
    // other than the two named become Interrupted, so the record must be one that left the flash
    // mixed.
    if (!record.ended.empty()) {
        const auto outcome = OutcomeFromToken(record.result);
        earlier.end = !outcome                             ? EarlierUpdate::End::UnknownResult
                      : *outcome == Outcome::FailedChanged ? EarlierUpdate::End::Failed
                      : *outcome == Outcome::Unverified    ? EarlierUpdate::End::Unverified
                                                           : EarlierUpdate::End::Interrupted;
    }
    return earlier;
}

NextStep NextStepOf(const UpdateReport& report) {
    // The outcome decides first: a backup in the report counts only when the flash is mixed.
    if (!LeavesFlashMixed(report.outcome)) {
        return NextStep::None;
    }
    return report.restoreBackup.empty() ? NextStep::Finish : NextStep::FinishOrRestore;
}

} // namespace vtx
