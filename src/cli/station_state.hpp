// The station's state for the people who look after the line: what each port is doing, the counts
// since the start and the last failure with what to do, in one JSON file that is replaced whole on
// every change (a reader never sees half of it). `vtxflash station-status` prints it for a person.
#pragma once

#include "base/error.hpp"
#include "protocol/device_access.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vtx::cli {

// How many bridges the station has counted since its start, each by its last run.
struct StationCounts {
    unsigned updated = 0;
    unsigned unchanged = 0;
    unsigned failed = 0;
    unsigned stopped = 0;
    unsigned skipped = 0;
    unsigned inProgress = 0;
};
// "bridges updated N, unchanged N, failed N, stopped N, skipped N, in progress N"
[[nodiscard]] std::string CountsText(const StationCounts& counts);

// The state file of the station called name: station-NAME.json in $RUNTIME_DIRECTORY (a service's,
// which systemd makes), else /run/vtxflash for root, else $XDG_RUNTIME_DIR/vtxflash. An error
// when the name is no plain word or no runtime directory is known.
[[nodiscard]] std::expected<std::filesystem::path, Error> StationStatePath(const std::string& name);

// How a bridge's run ended, as the station's screen said it.
struct StationEnd {
    std::string word;   // UPDATED, CURRENT, FAILED, STOPPED, ...
    std::string result; // the outcome's token
    std::string versionBefore;
    std::string versionAfter;
    std::string reason; // what went wrong and what to do; "" on success
    bool failed = false;
};

// Any thread (the station's workers). A write that fails is kept (LastError) and tried again at
// the next change: the station goes on without it.
class StationState {
  public:
    StationState(std::filesystem::path file, const std::string& name, const std::string& image,
                 const std::string& imageCrc32, const std::vector<std::string>& ports);
    void Began(const std::string& node, const DiskTags& tags, const StationCounts& counts);
    // Written when the whole percent or the stage changes.
    void Progress(const std::string& node, std::string_view stage, int percent);
    void Ended(const std::string& node, const DiskTags& tags, const StationEnd& end,
               const StationCounts& counts);
    void Skipped(const std::string& node, const DiskTags& tags, const std::string& why,
                 const StationCounts& counts);
    // What the station as a whole is doing: "running", "stopping" (every running update ends after
    // its sector), "stopped".
    void SetStation(std::string_view state);
    // The error of the first write that failed, once; "" when none (or told already).
    [[nodiscard]] std::string TakeError();
    [[nodiscard]] const std::filesystem::path& File() const { return file_; }

  private:
    nlohmann::json& BridgeLocked(const std::string& node, const DiskTags& tags);
    void CountsLocked(const StationCounts& counts);
    void WriteLocked();

    std::filesystem::path file_;
    std::mutex mutex_;
    nlohmann::json state_;
    std::string error_;
    bool told_ = false;
};

} // namespace vtx::cli
