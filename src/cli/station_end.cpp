// How one bridge's run at the station ended, in the operator's words: the word on its line, what
// happened and what to do next, and the same as the event's JSON.
#include "cli/station_end.hpp"

#include "base/try.hpp"
#include "base/unique_fd.hpp"
#include "cli/exit_codes.hpp"
#include "cli/update_common.hpp"
#include "cli/words.hpp"
#include "update/json_text.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace vtx::cli {
namespace {

// Whether the disk behind node went away (unplugged, a loop device detached or its backing gone):
// the node is gone, its size is zero, or it cannot be opened or read any more.
bool DiskGone(const std::string& node) {
    struct stat info {};
    // A path that now leads to anything but a block device counts as gone, just like a missing
    // one.
    if (::stat(node.c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) {
        return true;
    }
    // A node can outlive its disk, so the kernel is asked by device number: a detached loop device
    // keeps its node but shows a size of 0 here. If the sysfs entry is missing, the stream does
    // not open, the extraction below fails too, and the answer is the same.
    std::ifstream size("/sys/dev/block/" + std::to_string(major(info.st_rdev)) + ":" +
                       std::to_string(minor(info.st_rdev)) + "/size");
    uint64_t sectors = 0;
    if (!(size >> sectors) || sectors == 0) {
        return true;
    }
    UniqueFd fd(::open(node.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // A refusal for lack of permission or because the disk is in use shows that something
        // still answers at the node, so these three do not count as gone; another errno, such as
        // ENXIO, does.
        return errno != EACCES && errno != EPERM && errno != EBUSY;
    }
    // The last proof is reading the first 512 bytes: an error (-1) and a short read both differ
    // from 512 and so mean gone.
    std::array<char, 512> sector{};
    return ::pread(fd.Get(), sector.data(), sector.size(), 0) !=
           static_cast<ssize_t>(sector.size());
}

} // namespace

// Sorts the run into three ends: no report, already current, and the rest, where success and
// failure part on the exit code. Fields that a branch does not set keep their defaults, so a
// bridge that was already current ends with kExitSuccess and flashChanged false.
StationRunEnd EndOf(const RunResult& result, const std::string& device) {
    StationRunEnd end;
    end.json = {{"event", "update-ended"}};
    if (!result.report) {
        const Error error = result.error.value_or(Error{ErrorKind::Internal, 0, "not run"});
        end.code = ExitCodeOf(result);
        end.text = "failed: " + Words(error);
        end.json["outcome"] = result.OutcomeToken();
        end.json["error"] = Words(error);
        end.word = "FAILED";
        end.reason =
            Words(error) +
            (error.kind == ErrorKind::Busy
                 ? "; nothing was changed: another program is writing this bridge, leave it "
                   "plugged in until that ends"
                 : "; nothing was changed: plug it in again to try again");
        // An Unchanged outcome whose completed is not empty goes on to the last branch, where
        // flashChanged becomes true; only with an empty one does the text say that nothing was
        // written.
        end.backup = result.backup;
    } else if (result.report->outcome == Outcome::Unchanged && result.report->completed.empty()) {
        end.versionBefore = result.report->versionRead;
        end.versionAfter = end.versionBefore;
        end.text = "already holds the image (version " + result.report->versionRead +
                   "); nothing was written. Remove the bridge.";
        end.json["outcome"] = "unchanged";
        end.json["version_after"] = result.report->versionRead;
        end.word = "CURRENT";
        end.reason = "remove the bridge";
        end.backup = result.report->backup;
    } else {
        const UpdateReport& report = *result.report;
        end.versionBefore = report.versionBefore;
        end.versionAfter = report.versionAfter;
        end.backup = report.backup;
        end.code = ExitCodeOf(result);
        // update() merges the report's keys in; an assignment would drop the "event" key set
        // above.
        end.json.update(OutcomeJsonOf(report));
        end.tableCrc32 = report.tableCrc32;
        end.flashChanged = !report.completed.empty() || report.outcome != Outcome::Unchanged;
        end.text = Headline(report);
        if (end.code == kExitSuccess) {
            end.text += " Remove the bridge.";
            end.word = "UPDATED";
            end.reason = "remove the bridge";
        } else {
            // An interruption is STOPPED only while historyStopped is false. With it set the word
            // is FAILED, and the reason below is the report's message, or the outcome's token if
            // that is empty.
            end.word = report.outcome == Outcome::Interrupted && !report.historyStopped ? "STOPPED"
                                                                                        : "FAILED";
            const bool changed = report.outcome != Outcome::FailedUnchanged;
            end.reason = report.outcome == Outcome::Interrupted && !report.historyStopped
                             ? std::string("stopped on request")
                         : report.message.empty() ? std::string(OutcomeToken(report.outcome))
                                                  : report.message;
            if (report.outcome == Outcome::TableLost) {
                end.reason += "; the firmware is whole but the bridge has no configuration: write "
                              "back a backup of this bridge from before the table was lost "
                              "('vtxflash restore " +
                              ShellQuote(device) + " BACKUP') before it leaves the line";
            } else {
                end.reason += changed ? "; the flash is mixed: plug it in again to finish it"
                                      : "; nothing was changed: plug it in again to try again";
            }
            // The disk is probed only when FlashState has something to say, and only after the
            // run, so the answer is about the disk as it is now.
            if (const std::string state = FlashState(report); !state.empty()) {
                if (DiskGone(device)) {
                    // Advice to keep the power on is no use for a bridge that is gone; the
                    // operator's screen says what happened, not the last command's status.
                    end.json["gone"] = true;
                    // This replaces the reason built above instead of adding to it, while word and
                    // code stay as they were; text keeps its headline and grows below.
                    end.reason =
                        "the disk disappeared during the update (unplugged?); the flash is "
                        "mixed: plug it back in to finish it";
                    end.text += "\nThe disk disappeared during the update (unplugged?).\n" + state +
                                "\nPlug the bridge back in: the station updates it again (only the "
                                "sectors that differ are written)." +
                                (report.restoreBackup.empty()
                                     ? std::string()
                                     : " Or restore the backup from before the update, at the node "
                                       "it comes back at (here " +
                                           device + "):\n  vtxflash restore " + ShellQuote(device) +
                                           " " + ShellQuote(report.restoreBackup));
                } else {
                    end.text += "\n" + state + "\n" + NextStepWords(report);
                }
            }
        }
    }
    return end;
}

} // namespace vtx::cli
