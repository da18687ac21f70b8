// The window's words for the update layer's values.
#include "gui/words.hpp"

#include "base/try.hpp"
#include "update/image.hpp"

namespace vtx::gui {
namespace {

// Turns the update layer's values into sentences for the window, with tr around the fixed text
// while messages, paths and versions go in as they come. Errors, notices and earlier updates pass
// through the Of overloads. For a report, the controller's Finish takes Headline for the status
// and joins it with FlashState, a next-step text and ReportHint for the dialog. RemedyWords and
// ImageNowWords return either nothing or a sentence that starts with a space, so callers append
// them without a check. Finish runs on the worker as well as on the main thread, so these
// functions must keep no shared state.
QString RemedyWords(Remedy remedy) {
    switch (remedy) {
    case Remedy::None:
        return {};
    // Different remedies may share one sentence: both of these end in choosing another image, as
    // WholeDisk and ListBridges below both end in choosing a row of the table.
    case Remedy::LargerRegionOrTruncate:
    case Remedy::Truncate:
        return Words::tr(" Choose an image that fits the region.");
    case Remedy::NormalRegion:
        return Words::tr(" Choose an image for the normal region.");
    case Remedy::ForeignTable:
        return Words::tr(" The window writes back only this bridge's own backups.");
    case Remedy::BackupPath:
        return Words::tr(" Set HOME or XDG_STATE_HOME to a directory you can write, then try "
                         "again.");
    case Remedy::SkipRecord:
        return Words::tr(" The window updates only with a record.");
    case Remedy::WholeDisk:
    case Remedy::ListBridges:
        return Words::tr(" Choose a bridge in the table.");
    case Remedy::AllowBlank:
        return Words::tr(" The window writes no blank image; choose the firmware file.");
    case Remedy::StateFlashSize:
        return Words::tr(" Choose an image for the normal region.");
    case Remedy::PasswordGrant:
        return Words::tr(" Type your sudo password and press Login to grant read access "
                         "instead.");
    }
    // Reached only by a value that has no case above; the message then stands without advice.
    return {};
}

// Says what became of the image file since the earlier update, as a tail for the sentence that
// tells the user to choose that file. Same and Unknown give an empty string, so a warning appears
// only when the file is known to differ or cannot be read.
QString ImageNowWords(const ImageNow& now) {
    switch (now.state) {
    case ImageNow::State::Changed:
        return Words::tr(" The file changed since that update: it was written with CRC-32 %1, "
                         "the file now has CRC-32 %2, so finishing with it writes other "
                         "firmware.")
            .arg(Q(now.recordedCrc32), Q(now.crc32));
    case ImageNow::State::Unreadable:
        return Words::tr(" That file cannot be read now: %1.").arg(Q(now.why));
    case ImageNow::State::Same:
    case ImageNow::State::Unknown:
        break;
    }
    return {};
}

QString SectorsWords(const std::vector<uint32_t>& sectors) {
    return Q(SectorRanges(sectors));
}

} // namespace

// The message is shown untranslated as the error carries it; only the advice after it is in the
// window's own words. The advice brings its own leading space, so none is added here.
QString Words::Of(const Error& error) {
    return Q(error.message) + RemedyWords(error.remedy);
}

// The meaning of detail, path, was and now depends on the kind: detail is a reason in one case, a
// start time, a file or a count in another. Check the placeholders of a case against its arg order
// before changing either. Where several strings are inserted, one arg call takes them all: Qt then
// replaces them in a single pass, so a path that itself contains %2 is not taken for a
// placeholder.
QString Words::Of(const UpdateNotice& notice) {
    const QString device = Q(notice.device);
    switch (notice.kind) {
    // The detail is the whole sentence here, so it is passed on without a tr text around it.
    case UpdateNotice::Kind::FlashSizeUnconfirmed:
        return Q(notice.detail);
    case UpdateNotice::Kind::SavedTableWrittenBack:
        // An empty path means there is no file to name, so the sentence refers to the record
        // instead. The two cases about unfinished records of other bridges below use the same test
        // to choose between naming a backup and saying there is none.
        return notice.path.empty()
                   ? tr("The configuration table on %1 is not the one saved before the earlier "
                        "unfinished update; the saved table from the record of that update is "
                        "written back.")
                         .arg(device)
                   : tr("The configuration table on %1 is not the one saved before the earlier "
                        "unfinished update; the saved table from %2 is written back.")
                         .arg(device, Q(notice.path));
    case UpdateNotice::Kind::TableErased:
        return tr("The configuration table of %1 reads as erased (all 0xFF) and no saved table "
                  "is known, so it stays erased. If you have a backup from before it was lost, "
                  "write it back with Restore.")
            .arg(device);
    case UpdateNotice::Kind::NotInMachineRecord:
        return tr("The update is not in the machine's record (%1); only your history will warn "
                  "if it does not finish.")
            .arg(Q(notice.detail));
    case UpdateNotice::Kind::MachineCopyBehind:
        return tr("The copy of the machine's record that other users read, %1, could not be "
                  "written (%2): until the tool next runs as root and writes it, they may read "
                  "an update that ended as unfinished, or miss one that did not.")
            .arg(Q(notice.path), Q(notice.detail));
    case UpdateNotice::Kind::NotRecorded:
        return tr("The update is not recorded (%1): if it does not finish, nothing will warn "
                  "later that the flash is mixed.")
            .arg(Q(notice.detail));
    case UpdateNotice::Kind::OtherReaders:
        return tr("%1 is open in another program too (%2): its reads of the disk can slow the "
                  "update down; close it if the update is slow.")
            .arg(device, Q(notice.detail));
    // Here detail is the damaged file's name and path is where it was set aside; HistoryImported
    // uses the two fields in the same way.
    case UpdateNotice::Kind::HistorySetAside:
        return tr("The history file %1 was damaged; it was set aside as %2 and a new one "
                  "started.")
            .arg(Q(notice.detail), Q(notice.path));
    case UpdateNotice::Kind::HistoryImported:
        return tr("The history %1 was imported into the history database; the file is kept as "
                  "%2.")
            .arg(Q(notice.detail), Q(notice.path));
    case UpdateNotice::Kind::HistoryUnreadable:
        return tr("The history could not be read, so an unfinished update would not be warned "
                  "about: %1.")
            .arg(Q(notice.detail));
    case UpdateNotice::Kind::IdenticalBridgeOpen:
        return notice.path.empty()
                   ? tr("An unfinished update of an identical bridge recorded at %1 (started "
                        "%2) stays open: this flash is also what an untouched bridge of the "
                        "same batch shows, so nothing of that record is used. It took no "
                        "backup.")
                         .arg(device, Q(notice.detail))
                   : tr("An unfinished update of an identical bridge recorded at %1 (started "
                        "%2) stays open: this flash is also what an untouched bridge of the "
                        "same batch shows, so nothing of that record is used. Its backup is "
                        "%3.")
                         .arg(device, Q(notice.detail), Q(notice.path));
    case UpdateNotice::Kind::FinishesWithOtherImage:
        // Equal paths mean one file whose contents changed, so it is named once with both
        // checksums. Otherwise two files are named, each with its own checksum. The strings are
        // compared, not the files, so two spellings of one path give the second sentence.
        return notice.path == notice.detail
                   ? tr("The image %1 changed since the unfinished update of %2 that this one "
                        "finishes: that update wrote CRC-32 %3, the file now has CRC-32 %4. "
                        "This update writes the file as it is now.")
                         .arg(Q(notice.path), device, Q(notice.was), Q(notice.now))
                   : tr("The unfinished update of %1 that this one finishes wrote %2 (CRC-32 "
                        "%3); this update writes %4 (CRC-32 %5) instead.")
                         .arg(device, Q(notice.detail), Q(notice.was), Q(notice.path),
                              Q(notice.now));
    case UpdateNotice::Kind::OtherBridgeRecord:
        return notice.path.empty()
                   ? tr("An unfinished update recorded at %1 (started %2) belongs to another "
                        "bridge; this one is treated as a new bridge. The record stays for its "
                        "own bridge, which has no backup.")
                         .arg(device, Q(notice.detail))
                   : tr("An unfinished update recorded at %1 (started %2) belongs to another "
                        "bridge; this one is treated as a new bridge. The record stays for its "
                        "own bridge, whose backup is %3.")
                         .arg(device, Q(notice.detail), Q(notice.path));
    case UpdateNotice::Kind::OtherBridgeRecords:
        // In this case and the next, detail holds the number of records and path holds the start
        // time of the newest one, not a file.
        return tr("%1 unfinished updates recorded at %2 (the newest started %3) belong to other "
                  "bridges; this one is treated as a new bridge. Their records stay for their "
                  "own bridges.")
            .arg(Q(notice.detail), device, Q(notice.path));
    case UpdateNotice::Kind::IdenticalBridgesOpen:
        return tr("%1 unfinished updates of bridges identical to this one, recorded at %2 (the "
                  "newest started %3), stay open: this flash is also what an untouched bridge "
                  "of the same batch shows, so nothing of them is used.")
            .arg(Q(notice.detail), device, Q(notice.path));
    case UpdateNotice::Kind::Downgrade:
        return tr("A downgrade: %1 now runs %2, older than %3 before the update.")
            .arg(device, Q(notice.now), Q(notice.was));
    // Leaves the switch for the text below it. A kind added without a case of its own would be
    // told with that same text.
    case UpdateNotice::Kind::EndNotRecorded:
        break;
    }
    return tr("The end of the update was not recorded: %1. The next update with this image "
              "that finds the flash holding it clears the warning.")
        .arg(Q(notice.detail));
}

// Builds the warning in order: what happened and how to finish it, then what is known of the image
// file now, then one closing sentence on either the doubt about the flash or the backup.
QString Words::Of(const EarlierUpdate& earlier) {
    QString how;
    switch (earlier.end) {
    case EarlierUpdate::End::NeverFinished:
        how = tr("never finished");
        break;
    case EarlierUpdate::End::Failed:
        how = tr("failed");
        break;
    case EarlierUpdate::End::Interrupted:
        how = tr("was interrupted");
        break;
    case EarlierUpdate::End::Unverified:
        how = tr("was written without being read back");
        break;
    case EarlierUpdate::End::UnknownResult:
        how = tr("ended with the unknown result '%1'").arg(Q(earlier.result));
        break;
    }
    QString text = tr("An earlier update of %1 (started %2) %3; the flash may hold a mix of old "
                      "and new firmware. Finish it: choose %4 and press Update.")
                       .arg(Q(earlier.device), Q(earlier.started), how, Q(earlier.image)) +
                   ImageNowWords(earlier.imageNow);
    // This return comes before the backup is looked at, so while it is unchecked whether the flash
    // is the one that update left, Restore is not offered, even if restoreBackup is set.
    if (!earlier.unchecked.empty()) {
        // The arg call belongs to the new sentence alone, not to the sum. The text built so far
        // already holds paths and must not be searched for placeholders again.
        return text + tr(" It was recorded at %1, but whether the flash read now is the one it "
                         "left cannot be checked: %2. The bridge's own configuration table is "
                         "kept.")
                          .arg(Q(earlier.recordedAt), Q(earlier.unchecked));
    }
    if (earlier.restoreBackup.empty()) {
        return text + tr(" No backup was taken before these updates.");
    }
    return text + tr(" Or press Restore to write back the backup taken before it, %1.")
                      .arg(Q(earlier.restoreBackup));
}

// Adds the short-image sentence to the plain headline, but only for the three outcomes listed in
// ended. After a failure, a stop or a lost table it is left out, even when shortImage is set.
QString Words::Headline(const UpdateReport& report) {
    const bool ended = report.outcome == Outcome::Success || report.outcome == Outcome::Unchanged ||
                       report.outcome == Outcome::Unverified;
    if (!report.shortImage || !ended) {
        return HeadlineOf(report);
    }
    // The numbers go in one at a time, which is harmless because digits cannot form a placeholder;
    // the last call then fills the remaining %3 and %4. The range is inclusive, hence the minus
    // one: a region of 65536 bytes ends at 65535, or 0xFFFF.
    return HeadlineOf(report) +
           tr(" The image holds %1 of the region's %2 bytes: %3-%4 keeps its old contents.")
               .arg(report.shortImage->bytes)
               .arg(report.shortImage->regionBytes)
               .arg(Q(Hex(report.shortImage->keptFrom)),
                    Q(Hex(report.shortImage->regionBytes - 1)));
}

QString Words::HeadlineOf(const UpdateReport& report) {
    const QString device = Q(report.device);
    // The sentence with "from version" needs both ends; if either is empty, the headline names no
    // versions.
    const bool versions = !report.versionBefore.empty() && !report.versionAfter.empty();
    // Compares with versionRead, not with the versionBefore that the headline prints. With "1.2"
    // read, "1.2" afterwards and three sectors completed, the hint is added; with no completed
    // sector it stays empty, since an unchanged version is then no surprise. Only the
    // written-update headline below uses it.
    const QString sameVersion =
        !report.versionAfter.empty() && report.versionAfter == report.versionRead &&
                !report.completed.empty()
            ? tr(" The bridge still reports the version it had: the new firmware may show only "
                 "after a reset or a power cycle.")
            : QString();
    // Restores get their own wording first. An outcome that breaks out of this inner switch goes
    // on to the update wording below, so what follows is not for updates alone.
    if (report.restore) {
        switch (report.outcome) {
        case Outcome::Success: {
            const auto sectors = static_cast<int>(report.completed.size());
            const QString how = sectors == 1 ? tr("1 sector written and verified")
                                             : tr("%1 sectors written and verified").arg(sectors);
            return report.versionAfter.empty()
                       ? tr("Restored %1 from %2: %3.").arg(device, Q(report.image), how)
                       : tr("Restored %1 from %2: %3; firmware version %4.")
                             .arg(device, Q(report.image), how, Q(report.versionAfter));
        }
        case Outcome::Unchanged:
            return tr("The flash of %1 already holds %2; nothing was written.")
                .arg(device, Q(report.image));
        case Outcome::FailedUnchanged:
            return tr("The restore of %1 failed: %2. Nothing was changed.")
                .arg(device, Q(report.message));
        case Outcome::Interrupted:
            // With historyStopped unset, the stop was the user's request and needs no reason. When
            // it is set, the message says why the run stopped.
            return !report.historyStopped
                       ? tr("The restore of %1 stopped on request.").arg(device)
                       : tr("The restore of %1 stopped: %2.").arg(device, Q(report.message));
        case Outcome::FailedChanged:
            return tr("The restore of %1 FAILED: %2.").arg(device, Q(report.message));
        case Outcome::Unverified:
        case Outcome::TableLost:
            break; // a restore always reads back and writes the backup's own table
        }
    }
    switch (report.outcome) {
    case Outcome::Success:
    case Outcome::Unverified: {
        // One string per count form: the window ships no English plural rules of its own.
        const auto sectors = static_cast<int>(report.completed.size());
        // The order of the tests matters: the plain writer is told first, without a sector count
        // and whatever verified says. Otherwise one sector gives "1 sector written and verified"
        // and three give "3 sectors written and verified", or the "not verified" forms.
        const QString how =
            report.plainWriter ? tr("written by the plain writer, not verified")
            : report.verified
                ? (sectors == 1 ? tr("1 sector written and verified")
                                : tr("%1 sectors written and verified").arg(sectors))
                : (sectors == 1 ? tr("1 sector written, not verified")
                                : tr("%1 sectors written, not verified").arg(sectors));
        // The parentheses close before the addition, so the hint about an unchanged version
        // follows either form of the sentence.
        return (versions ? tr("Updated %1 from version %2 to %3: %4.")
                               .arg(device, Q(report.versionBefore), Q(report.versionAfter), how)
                         : tr("Updated %1: %2.").arg(device, how)) +
               sameVersion;
    }
    case Outcome::Unchanged:
        return tr("The flash of %1 already holds this image; nothing was written.").arg(device);
    case Outcome::FailedUnchanged:
        return tr("The update of %1 failed: %2. Nothing was changed.")
                   .arg(device, Q(report.message)) +
               RemedyWords(report.remedy);
    case Outcome::Interrupted:
        return !report.historyStopped
                   ? tr("The update of %1 stopped on request.").arg(device)
                   : tr("The update of %1 stopped: %2.").arg(device, Q(report.message));
    case Outcome::TableLost:
        // Whether any sector was completed decides between "already holds this image" and "was
        // written". The parentheses let the single arg fill in the device for whichever text was
        // chosen.
        return (report.completed.empty()
                    ? tr("The flash of %1 already holds this image, but the bridge is left "
                         "without its configuration table, and no saved table of this bridge is "
                         "known. Write back a backup of this bridge from before the table was "
                         "lost with Restore.")
                    : tr("The firmware of %1 was written, but the bridge is left without its "
                         "configuration table, and no saved table of this bridge is known. Write "
                         "back a backup of this bridge from before the table was lost with "
                         "Restore."))
            .arg(device);
    case Outcome::FailedChanged:
        return tr("The update of %1 FAILED: %2.").arg(device, Q(report.message)) +
               RemedyWords(report.remedy);
    }
    // Every outcome named above returns, so only a value without a case gets here.
    return tr("The update of %1 ended in an unknown way.").arg(device);
}

// An empty result carries meaning: Finish then leaves out the next step too and sets no
// restoreBackup in the dialog. Return text only where the flash is mixed, or the dialog would
// offer steps that do not apply.
QString Words::FlashState(const UpdateReport& report) {
    if (!LeavesFlashMixed(report.outcome)) {
        return {};
    }
    // Only groups that have sectors are named. With completed sectors, one broken sector and some
    // untouched ones, the sentence has three parts separated by semicolons; a stop between
    // sectors, with no broken one, has two.
    QStringList parts;
    if (!report.completed.empty()) {
        // What was not read back is never said to hold anything: it was written.
        parts << (report.verified ? tr("%1 hold the new image")
                                  : tr("%1 were written, not read back"))
                     .arg(SectorsWords(report.completed));
    }
    if (report.brokenSector) {
        parts << tr("%1 is erased or partly written").arg(SectorsWords({*report.brokenSector}));
    }
    if (!report.untouched.empty()) {
        parts << tr("%1 still hold the old firmware").arg(SectorsWords(report.untouched));
    }
    return tr("State of the flash: %1.").arg(parts.join(QStringLiteral("; ")));
}

// Finish adds this after failures but not after a stop the outcome reports as Interrupted, which
// is no reason for a bug report.
QString Words::ReportHint() {
    return tr("If this is not what you expected, Help > Save a Report for a Bug writes what "
              "happened into a file to attach to a bug report.");
}

// The counterpart of NextStep for a dialog shown as the window closes: it rests on the same
// NextStepOf decision, but tells the user to start the window again first, since its buttons will
// be gone. Keep the cases of the two functions in step.
QString Words::NextStepAfterClosing(const UpdateReport& report) {
    switch (NextStepOf(report)) {
    // The vtx:: is needed: inside Words, a plain NextStep finds the member function of that name
    // before the enum.
    case vtx::NextStep::None:
        return {};
    case vtx::NextStep::Finish:
        return tr("The window closes now. Do not reset or power off the bridge; start the window "
                  "again and update it with %1 to finish it.")
            .arg(Q(report.image));
    case vtx::NextStep::FinishOrRestore:
        break;
    }
    return tr("The window closes now. Do not reset or power off the bridge; start the window "
              "again and update it with %1 to finish it, or restore the backup from before the "
              "update, %2.")
        .arg(Q(report.image), Q(report.restoreBackup));
}

// Gives the advice for a window that stays open, so it can point at the Update and Restore
// buttons. Finish calls it only after FlashState returned text.
QString Words::NextStep(const UpdateReport& report) {
    switch (NextStepOf(report)) {
    case vtx::NextStep::None:
        return {};
    case vtx::NextStep::Finish:
        return tr("No backup is known to be of the flash from before the update. Do not reset or "
                  "power off the bridge; press Update again with %1 to finish it.")
            .arg(Q(report.image));
    case vtx::NextStep::FinishOrRestore:
        break;
    }
    // Names both files, so this text relies on NextStepOf choosing FinishOrRestore only when
    // restoreBackup is filled in.
    return tr("Do not reset or power off the bridge. Press Update again with %1 to finish it "
              "(only the sectors that differ are written), or press Restore to write back the "
              "backup from before the update, %2.")
        .arg(Q(report.image), Q(report.restoreBackup));
}

} // namespace vtx::gui
