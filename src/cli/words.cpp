// The command line's words for the update layer's values.
#include "cli/words.hpp"

#include "base/printable.hpp"

#include "base/try.hpp"
#include "update/image.hpp"

namespace vtx::cli {
namespace {

// Only a count of exactly 1 takes the singular, so 1 gives "1 sector" while 0 and 3 give "0
// sectors" and "3 sectors".
std::string Plural(size_t count, const char* one, const char* many) {
    return std::to_string(count) + " " + (count == 1 ? one : many);
}

// The result is meant to be pasted into a shell, so both paths go through ShellQuote while the
// command and flag stay literal. Callers pass the large flag that belongs to the update being
// finished, so the command repeats that update's choice of region.
std::string UpdateCommand(const std::string& device, const std::string& image, bool large) {
    return "vtxflash update " + ShellQuote(device) + " " + ShellQuote(image) +
           (large ? " --large" : "");
}

std::string RestoreCommand(const std::string& device, const std::string& backup) {
    return "vtxflash restore " + ShellQuote(device) + " " + ShellQuote(backup);
}

std::string RemedyWords(Remedy remedy) {
    switch (remedy) {
    case Remedy::None:
        return "";
    case Remedy::LargerRegionOrTruncate:
        return " (--large allows " + std::to_string(RegionSize(ImageRegion::Large)) +
               "); give --truncate to write only its first " +
               std::to_string(RegionSize(ImageRegion::Normal)) + " bytes";
    case Remedy::Truncate:
        return "; give --truncate to write only its first " +
               std::to_string(RegionSize(ImageRegion::Large)) + " bytes";
    case Remedy::NormalRegion:
        return "; update without --large";
    case Remedy::ForeignTable:
        return ". To copy that bridge's configuration onto this one on purpose, give "
               "--from-another-bridge";
    case Remedy::BackupPath:
        return "; or give --backup FILE";
    case Remedy::SkipRecord:
        return ", or give --no-record to update without it";
    case Remedy::WholeDisk:
        return " ('vtxflash list' shows the disks)";
    case Remedy::ListBridges:
        return " ('vtxflash list' probes every disk)";
    case Remedy::AllowBlank:
        return "; give --allow-blank to write it all the same";
    case Remedy::StateFlashSize:
        return "; if the bridge's flash is larger, give its size with --flash-size BYTES, or "
               "update without --large";
    case Remedy::PasswordGrant:
        return " (the sudo grant: log in with your password, or 'vtxflash watch "
               "--password-stdin')";
    }
    return "";
}

// Where the image an unfinished update wrote stands now, as part of the warning.
std::string ImageNowWords(const ImageNow& now) {
    // The words land directly behind the finish command in the earlier-update warning, which is
    // why each text is a parenthesis with a leading space.
    switch (now.state) {
    case ImageNow::State::Changed:
        return " (the file changed since that update: it was written with CRC-32 " +
               now.recordedCrc32 + ", the file now has CRC-32 " + now.crc32 +
               ", so finishing with it writes other firmware)";
    case ImageNow::State::Unreadable:
        return " (that file cannot be read now: " + now.why + ")";
    // Unknown is as silent as Same, so a warning without this remark does not prove that the file
    // still holds the recorded image.
    case ImageNow::State::Same:
    case ImageNow::State::Unknown:
        break;
    }
    return "";
}

} // namespace

// No separator is added between the two parts, because the remedy text starts with its own.
std::string Words(const Error& error) {
    return error.message + RemedyWords(error.remedy);
}

namespace {

std::string NoticeWords(const UpdateNotice& notice) {
    switch (notice.kind) {
    case UpdateNotice::Kind::FlashSizeUnconfirmed:
        return notice.detail + " (--large)";
    case UpdateNotice::Kind::SavedTableWrittenBack:
        return "the configuration table on " + notice.device +
               " is not the one saved before the earlier unfinished update; the saved table "
               "from " +
               (notice.path.empty() ? "the record of that update" : notice.path) +
               " is written back";
    case UpdateNotice::Kind::TableErased:
        return "the configuration table of " + notice.device +
               " reads as erased (all 0xFF) and no saved table is known, so it stays erased; if "
               "you have a backup of this bridge from before it was lost, write it back with "
               "'vtxflash restore " +
               ShellQuote(notice.device) +
               " BACKUP', or update with --replace-config and an image that holds this bridge's "
               "table";
    case UpdateNotice::Kind::NotInMachineRecord:
        return "the update is not in the machine's record (" + notice.detail +
               "); only this user's history will warn if it does not finish";
    case UpdateNotice::Kind::MachineCopyBehind:
        return "the copy of the machine's record that other users read, " + notice.path +
               ", could not be written (" + notice.detail +
               "): until the next vtxflash run as root writes it, they may read an update that "
               "ended as unfinished, or miss one that did not";
    case UpdateNotice::Kind::NotRecorded:
        return "the update is not recorded (" + notice.detail +
               "): if it does not finish, no later command will warn that the flash is mixed";
    case UpdateNotice::Kind::OtherReaders:
        return notice.device + " is open in another program too (" + notice.detail +
               "): its reads of the disk can break the packets the update sends, which then "
               "take longer; close it if the update is slow";
    case UpdateNotice::Kind::HistorySetAside:
        return "the history file " + notice.detail + " was damaged; it was set aside as " +
               notice.path + " and a new one started";
    case UpdateNotice::Kind::HistoryImported:
        return "the history " + notice.detail +
               " was imported into the history database; the file is kept as " + notice.path;
    case UpdateNotice::Kind::HistoryUnreadable:
        return "the history could not be read, so an unfinished update would not be warned "
               "about: " +
               notice.detail;
    case UpdateNotice::Kind::IdenticalBridgeOpen:
        return "an unfinished update of an identical bridge recorded at " + notice.device +
               " (started " + notice.detail +
               ") stays open: this flash is also what an untouched bridge of the same batch "
               "shows, so nothing of that record is used and it is not closed" +
               (notice.path.empty() ? std::string(" (it took no backup)")
                                    : "; its backup is " + notice.path);
    case UpdateNotice::Kind::FinishesWithOtherImage:
        return notice.path == notice.detail
                   ? "the image " + notice.path + " changed since the unfinished update of " +
                         notice.device + " that this one finishes: that update wrote CRC-32 " +
                         notice.was + ", the file now has CRC-32 " + notice.now +
                         "; this update writes the file as it is now"
                   : "the unfinished update of " + notice.device +
                         " that this one finishes wrote " + notice.detail + " (CRC-32 " +
                         notice.was + "); this update writes " + notice.path + " (CRC-32 " +
                         notice.now + ") instead";
    case UpdateNotice::Kind::OtherBridgeRecord:
        return "an unfinished update recorded at " + notice.device + " (started " + notice.detail +
               ") belongs to another bridge: the flash read now is not one it could have left, "
               "so this bridge is treated as a new one. The record stays for its own bridge" +
               (notice.path.empty() ? std::string(", which has no backup")
                                    : ", whose backup is " + notice.path);
    case UpdateNotice::Kind::OtherBridgeRecords:
        return notice.detail + " unfinished updates recorded at " + notice.device +
               " (the newest started " + notice.path +
               ") belong to other bridges: the flash read now is not one they could have left, "
               "so this bridge is treated as a new one; 'vtxflash history --node " +
               ShellQuote(notice.device) + " --result open' lists them";
    case UpdateNotice::Kind::IdenticalBridgesOpen:
        return notice.detail +
               " unfinished updates of bridges identical to this one, recorded "
               "at " +
               notice.device + " (the newest started " + notice.path +
               "), stay open: this flash is also what an untouched bridge of the same batch "
               "shows, so nothing of them is used; 'vtxflash history --node " +
               ShellQuote(notice.device) + " --result open' lists them";
    case UpdateNotice::Kind::Downgrade:
        return "a downgrade: " + notice.device + " now runs " + notice.now + ", older than " +
               notice.was + " before the update (" + notice.path + ")";
    case UpdateNotice::Kind::EndNotRecorded:
        break;
    }
    return "the end of the update was not recorded: " + notice.detail +
           "; the next update with this image that finds the flash holding it clears the "
           "warning";
}

} // namespace

// The names in a notice come from records, files and udev: each is set into its line whole.
std::string Words(const UpdateNotice& notice) {
    UpdateNotice named = notice;
    for (std::string* name : {&named.device, &named.path, &named.detail, &named.was, &named.now}) {
        *name = OneLine(*name);
    }
    return NoticeWords(named);
}

std::string Words(const EarlierUpdate& earlier) {
    std::string how = "never finished";
    switch (earlier.end) {
    case EarlierUpdate::End::NeverFinished:
        break;
    case EarlierUpdate::End::Failed:
        how = "failed";
        break;
    case EarlierUpdate::End::Interrupted:
        how = "was interrupted";
        break;
    case EarlierUpdate::End::Unverified:
        how = "was written without being read back";
        break;
    case EarlierUpdate::End::UnknownResult:
        how = "ended with the unknown result '" + earlier.result + "'";
        break;
    }
    std::string text = "an earlier update of " + earlier.device + " (started " + earlier.started +
                       ") " + how +
                       "; the flash may hold a mix of old and new firmware. Finish it with: " +
                       UpdateCommand(earlier.device, earlier.image, earlier.large) +
                       ImageNowWords(earlier.imageNow);
    if (!earlier.unchecked.empty()) {
        // Nothing tells whether this flash is that update's: nothing of it is applied unasked.
        return text + ". It was recorded at " + earlier.recordedAt +
               ", but whether the flash read now is the one it left cannot be checked: " +
               earlier.unchecked +
               ". The bridge's own configuration table is kept; if this is that bridge, put its "
               "table back by restoring a backup taken before that update";
    }
    if (earlier.recordedAt != earlier.device) {
        text +=
            " (it was recorded at " + earlier.recordedAt + "; the flash shows it is this bridge)";
    }
    if (earlier.restoreBackup.empty()) {
        return text + " (no backup was taken before these updates)";
    }
    return text + "; or undo it from the backup taken before it, " + earlier.restoreBackup +
           ", with: " + RestoreCommand(earlier.device, earlier.restoreBackup);
}

// The headline of each outcome, without what is said of every one.
std::string HeadlineOf(const UpdateReport& report, const std::string& versions,
                       const std::string& after, const std::string& sameVersion);

std::string Headline(const UpdateReport& report) {
    // "from version A to B" when both are known; the version after alone otherwise.
    std::string versions;
    if (!report.versionBefore.empty() && !report.versionAfter.empty()) {
        versions = " from version " + report.versionBefore + " to " + report.versionAfter;
    }
    const std::string after = versions.empty() && !report.versionAfter.empty()
                                  ? "; firmware version " + report.versionAfter
                                  : "";
    // The registers may tell the running firmware's version, not the flash's.
    const std::string sameVersion =
        !report.versionAfter.empty() && report.versionAfter == report.versionRead &&
                !report.completed.empty()
            ? " The bridge still reports the version it had: the new firmware may show only "
              "after a reset or a power cycle."
            : "";
    const std::string shortImage =
        report.shortImage &&
                (report.outcome == Outcome::Success || report.outcome == Outcome::Unchanged ||
                 report.outcome == Outcome::Unverified)
            ? " The image holds " + std::to_string(report.shortImage->bytes) + " of the region's " +
                  std::to_string(report.shortImage->regionBytes) +
                  " bytes: " + Hex(report.shortImage->keptFrom) + "-" +
                  Hex(report.shortImage->regionBytes - 1) + " keeps its old contents."
            : "";
    return HeadlineOf(report, versions, after, sameVersion) + shortImage;
}

std::string HeadlineOf(const UpdateReport& report, const std::string& versions,
                       const std::string& after, const std::string& sameVersion) {
    const std::string& device = report.device;
    switch (report.outcome) {
    case Outcome::Unverified:
        if (report.plainWriter) {
            return "Updated " + device + versions + " with the plain writer, not verified" + after +
                   "." + sameVersion;
        }
        [[fallthrough]];
    case Outcome::Success:
        if (report.restore) {
            return "Restored " + device + " from " + report.image + ": " +
                   Plural(report.completed.size(), "sector", "sectors") + " written and verified" +
                   (report.versionAfter.empty() ? ""
                                                : "; firmware version " + report.versionAfter) +
                   ".";
        }
        return "Updated " + device + versions + ": " +
               Plural(report.completed.size(), "sector", "sectors") + " written" +
               (report.verified ? " and verified" : ", not verified") + " (" +
               std::to_string(report.counts.erases) + " erases, " +
               std::to_string(report.counts.writes) + " chunk writes, " +
               std::to_string(report.counts.reads) + " chunk reads)" + after + "." + sameVersion;
    case Outcome::Unchanged:
        if (report.restore) {
            return "The flash of " + device + " already holds " + report.image +
                   "; nothing was written.";
        }
        return "The flash of " + device + " already holds this image" +
               (report.versionRead.empty() ? "" : " (version " + report.versionRead + ")") +
               "; nothing was written.";
    case Outcome::FailedUnchanged:
        return device + (report.restore ? ": the restore failed: " : ": the update failed: ") +
               report.message + RemedyWords(report.remedy) + "; nothing was changed";
    case Outcome::Interrupted:
        if (report.historyStopped) {
            return device +
                   (report.restore ? ": the restore stopped: " : ": the update stopped: ") +
                   report.message;
        }
        return device + (report.restore ? ": the restore stopped on request"
                                        : ": the update stopped on request");
    case Outcome::TableLost:
        return device +
               (report.completed.empty() ? ": the flash already holds this image"
                                         : ": the firmware was written" + versions) +
               ", but the bridge is left WITHOUT ITS CONFIGURATION: " + report.message +
               ". Write back a backup of this bridge from before the table was lost ('vtxflash "
               "restore " +
               ShellQuote(device) +
               " BACKUP'), or update it again with --replace-config and an image that holds its "
               "table";
    case Outcome::FailedChanged:
        return device + (report.restore ? ": the restore FAILED: " : ": the update FAILED: ") +
               report.message + RemedyWords(report.remedy);
    }
    return device + ": the update ended in an unknown way";
}

std::string FlashState(const UpdateReport& report) {
    if (!LeavesFlashMixed(report.outcome)) {
        return "";
    }
    std::string text;
    auto part = [&text](const std::string& words) {
        text += (text.empty() ? "State of the flash: " : "; ") + words;
    };
    if (!report.completed.empty()) {
        // What was not read back is never said to hold anything: it was written.
        part(SectorRanges(report.completed) +
             (!report.verified ? (report.completed.size() == 1 ? " was" : " were") +
                                     std::string(" written, not read back")
              : report.completed.size() == 1 ? " holds the new image"
                                             : " hold the new image"));
    }
    if (report.brokenSector) {
        part(Hex(*report.brokenSector) + "-" + Hex(*report.brokenSector + kFlashSectorSize - 1) +
             " is erased or partly written");
    }
    if (!report.untouched.empty()) {
        part(SectorRanges(report.untouched) +
             (report.untouched.size() == 1 ? " still holds" : " still hold") + " the old firmware");
    }
    return text.empty() ? "State of the flash: ." : text + ".";
}

std::string NextStepWords(const UpdateReport& report) {
    switch (NextStepOf(report)) {
    case NextStep::None:
        return "";
    case NextStep::Finish:
        // A backup can exist and still not be offered for restoring: it may have been taken when
        // the flash was already mixed. It is then named with that caution, and finishing is the
        // only command given.
        return (report.backup.empty()
                    ? std::string("No backup of the flash from before the update was taken.")
                    : "No backup is known to be of the flash from before the update (the one "
                      "taken, " +
                          report.backup + ", may hold a mix an earlier update left).") +
               " Do not reset or power off the bridge; run the same update again to finish "
               "it:\n  " +
               UpdateCommand(report.device, report.image, report.large);
    case NextStep::FinishOrRestore:
        break;
    }
    // Uses restoreBackup, not backup, because only that one is presented as dating from before the
    // update. The command stands on its own indented line with nothing after it, ready to copy.
    return "Do not reset or power off the bridge. Run the same update again to finish it (only "
           "the sectors that differ are written), or restore the backup from before the update "
           "with:\n  " +
           RestoreCommand(report.device, report.restoreBackup);
}

} // namespace vtx::cli
