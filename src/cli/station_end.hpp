// How one bridge's run at the station ended, in the operator's words.
#pragma once

#include "cli/exit_codes.hpp"
#include "update/engine.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace vtx::cli {

struct StationRunEnd {
    int code = kExitSuccess; // the run's exit code
    std::string word;        // the operator's word: UPDATED, CURRENT, FAILED or STOPPED
    std::string text;        // what happened and what to do next, for the operator's line
    std::string reason;      // the same in one line, for the log, the record and the journal
    std::string versionBefore;
    std::string versionAfter;
    std::string backup;
    std::string tableCrc32;    // the table the bridge holds after the run; empty if not told
    bool flashChanged = false; // the run changed the flash (or may have)
    nlohmann::json json;       // the "update-ended" event, without the counts
};

// The end of the run of result at device. A failure that left the flash mixed on a disk that is
// gone is said as an unplugged bridge, whose power advice would be of no use.
[[nodiscard]] StationRunEnd EndOf(const RunResult& result, const std::string& device);

} // namespace vtx::cli
