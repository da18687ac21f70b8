// How an update ended, as data: the outcome, the sectors by state, the versions and the backup,
// and the outcome's stable token for the history. Each shell words it.
#pragma once

#include "base/error.hpp"
#include "update/notices.hpp"

#include "firmware/planner.hpp"
#include "update/image.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vtx {

// The stable token of an outcome in the history and in --json: "success", "unchanged",
// "failed-unchanged", "failed" (the flash was changed), "interrupted", "unverified" (written, not
// read back), "table-lost" (the firmware is whole, the configuration table erased). These strings
// are what the history files hold; they never change.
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
    bool large = false;       // the large image region
    bool verified = true;     // every written sector was read back
    bool plainWriter = false; // written by the plain writer
    bool restore = false;     // a backup was written back, not an image
    // Interrupted, or failed before its first sector, because its progress could not be written
    // to the history: nobody asked for the stop, and message says why.
    bool historyStopped = false;
    std::string message; // what failed, when something did
    // An image shorter than the region: what it holds and where the flash keeps its old contents.
    std::optional<ShortImage> shortImage;
    Remedy remedy = Remedy::None;         // what the user can ask for to get past it
    std::vector<uint32_t> completed;      // sectors written (and verified), in order
    std::optional<uint32_t> brokenSector; // sector left erased or partly written
    std::vector<uint32_t> untouched;      // sectors to change that still hold the old contents
    UpdateCounts counts;
    // The version before the first update of the chain this one finished (this one's own read
    // when it began none): what the update went "from". Twelve hexadecimal digits, or empty.
    std::string versionBefore;
    std::string versionRead; // read before this run

    std::string versionAfter; // read after a success; empty when it could not be read
    std::string backup;       // path of the backup taken, empty without one
    // CRC-32 of the configuration table the bridge holds after the run (the one written back, or
    // the one it had where sector 0 was not touched); empty where sector 0 was left broken.
    std::string tableCrc32;
    // The backup to restore: taken before the first of a chain of unfinished updates (this one
    // included); empty when that one took none.
    std::string restoreBackup;
    bool recorded = false;             // the update is in the history
    std::string recordId;              // its record's id in the user's history, when recorded
    std::vector<UpdateNotice> notices; // what the shell tells beside the outcome
};

// "0x0-0x2FFF, 0x5000" for a list of sector addresses.
[[nodiscard]] std::string SectorRanges(const std::vector<uint32_t>& sectors);

} // namespace vtx
