// How an update ended, as data: the outcome, the sectors by state, the versions and the backup;
// and the one place that turns it into words and into the history's token, for every shell.
#pragma once

#include "update/notices.hpp"

#include "firmware/planner.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vtx {

// The stable token of an outcome in the history and in --json: "success", "unchanged",
// "failed-unchanged", "failed" (the flash was changed), "interrupted". These strings are what
// every history file so far holds; they never change.
[[nodiscard]] std::string_view OutcomeToken(Outcome outcome);
// nullopt for a token this version does not know.
[[nodiscard]] std::optional<Outcome> OutcomeFromToken(std::string_view token);

// True when the flash may hold a mix of old and new firmware after such an end.
[[nodiscard]] bool LeavesFlashMixed(Outcome outcome);

// The exit code of the command line for an outcome: 0, or 1 (nothing changed), or 2.
[[nodiscard]] int OutcomeExitCode(Outcome outcome);

struct UpdateReport {
    Outcome outcome = Outcome::Success;
    std::string device;
    std::string image;
    bool large = false;                   // the large image region
    bool verified = true;                 // every written sector was read back
    bool plainWriter = false;             // written by the plain writer
    std::string message;                  // what failed, when something did
    std::vector<uint32_t> completed;      // sectors written (and verified), in order
    std::optional<uint32_t> brokenSector; // sector left erased or partly written
    std::vector<uint32_t> untouched;      // sectors to change that still hold the old contents
    UpdateCounts counts;
    std::string versionBefore; // twelve hexadecimal digits, empty when unknown
    std::string versionAfter;  // read after a success; empty when it could not be read
    std::string backup;        // path of the backup taken, empty without one
    // The backup to restore: taken before the first of a chain of unfinished updates (this one
    // included); empty when that one took none.
    std::string restoreBackup;
    bool recorded = false;             // the update is in the history
    std::vector<UpdateNotice> notices; // what the shell tells beside the outcome

    // One sentence on how it ended, for the result line of a shell: "Updated /dev/sdb from
    // version A to B: 3 sectors written and verified (...)." or "/dev/sdb: the update FAILED: ...".
    [[nodiscard]] std::string Headline() const;
    // "State of the flash: 0x0-0x2FFF hold the new image; ..."; empty unless the flash was changed
    // and the update did not finish.
    [[nodiscard]] std::string FlashState() const;
    // What to do next after such a change: finish or restore, with the commands; empty otherwise.
    [[nodiscard]] std::string RestoreAdvice() const;
};

// "0x0-0x2FFF, 0x5000" for a list of sector addresses.
[[nodiscard]] std::string SectorRanges(const std::vector<uint32_t>& sectors);

} // namespace vtx
