// What the command line's update of one bridge, of several, and the station share. Each of them
// uses this module; none calls another's.
#pragma once

#include "cli/session.hpp"
#include "update/engine.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vtx::cli {

// The region, oversize rule and table rule the options ask for (--large, --truncate,
// --replace-config).
[[nodiscard]] ImageRegion Region(const Options& options);
[[nodiscard]] Oversize OversizeOf(const Options& options);
[[nodiscard]] ConfigTable ConfigOf(const Options& options);

// The exit code of a run over several bridges: 2 when any flash was changed and not completed,
// else 1 when any bridge failed (before anything was changed on it, or was busy, or had no
// bridge), else 0 (every bridge updated or unchanged).
[[nodiscard]] int FleetExitCode(const std::vector<int>& codes);

// The exit code of one bridge of a run: its outcome's, or for one that got no report its
// error's (5 for no bridge, else 1). The single update, the fleet and the station use it alike.
[[nodiscard]] int ExitCodeOf(const RunResult& result);

// The update the options of `update` ask for, with what the configuration sets (the images this
// machine may write, how long closed records are kept); the fleet and the station give each
// bridge its device.
[[nodiscard]] UpdateRequest UpdateRequestFor(const Options& options, const ToolConfig& config,
                                             const StateLocations& state);
// The job the options ask for: that update, or with `restore` the restore of its device.
[[nodiscard]] JobRequest JobRequestFor(const Options& options, const ToolConfig& config,
                                       const StateLocations& state);

// Asks on the terminal, never on standard output: with output redirected the question must
// still be seen. False without a terminal, and for any answer but yes.
[[nodiscard]] bool AskOnTerminal(const std::string& question);

// The fields an update's JSON carries about its outcome, for one bridge.
[[nodiscard]] nlohmann::json OutcomeJsonOf(const UpdateReport& report);

} // namespace vtx::cli
