// What the station tells: the operator's lines and events, a bridge left alone, each end in the
// journal, and the counts and exit code of the run.
#include "cli/station.hpp"

#include "base/printable.hpp"
#include "base/utc.hpp"
#include "cli/bridge_journal.hpp"
#include "cli/exit_codes.hpp"
#include "cli/progress_display.hpp"
#include "cli/update_common.hpp"
#include "update/json_text.hpp"
#include "update/state.hpp"

#include <fmt/format.h>

namespace vtx::cli {

void Station::Skipped(const std::string& device, const std::string& why) {
    std::string counts;
    StationCounts numbers;
    {
        std::scoped_lock lock(mutex_);
        ++skipped_;
        numbers = CountsOfLocked();
        counts = CountsText(numbers);
    }
    Event(device, "skipped: " + why, {{"event", "skipped"}, {"reason", why}, {"counts", counts}});
    session_.Log(device + ": SKIPPED " + why);
    Tell(Printable(fmt::format("{:<16} SKIPPED  {}", OneLine(device), why)));
    const DiskTags tags = session_.Devices().Tags(device);
    ChangeState([&](StationState& state) { state.Skipped(device, tags, why, numbers); });
    SendToJournal(session_, {.station = options_.watch.station,
                             .port = tags.path,
                             .node = device,
                             .serial = tags.serial,
                             .wwn = tags.wwn,
                             .versionBefore = "",
                             .versionAfter = "",
                             .image = base_.image,
                             .imageSha256 = imageSha256_,
                             .imageCrc32 = base_.loaded ? base_.loaded->crc32 : "",
                             .tableCrc32 = "",
                             .backup = "",
                             .result = "skipped",
                             .error = why,
                             .seconds = 0,
                             .failed = false});
    // The report holds every bridge the station saw, the ones it left alone too.
    const std::string now = UtcNow();
    Record({now, now, HostName(), tags.path, device, tags.serial, tags.wwn, "", "", base_.image,
            base_.loaded ? base_.loaded->crc32 : "", "", "", "skipped", why, "0", ""});
}

int Station::ExitCode() const {
    std::scoped_lock lock(mutex_);
    std::vector<int> codes{0};
    for (const auto& [bridge, last] : bridges_) {
        codes.push_back(last.code);
    }
    return FleetExitCode(codes);
}

std::string Station::Counts() const {
    std::scoped_lock lock(mutex_);
    return CountsLocked();
}

StationCounts Station::CountsOfLocked() const {
    std::array<unsigned, 4> counted{};
    for (const auto& [bridge, last] : bridges_) {
        ++counted[static_cast<size_t>(last.counted)];
    }
    return {.updated = counted[0],
            .unchanged = counted[1],
            .failed = counted[2],
            .stopped = counted[3],
            .skipped = skipped_,
            .inProgress = static_cast<unsigned>(running_.size())};
}

std::string Station::CountsLocked() const {
    return CountsText(CountsOfLocked());
}

void Station::SayStateError() {
    if (!state_) {
        return;
    }
    if (const std::string error = state_->TakeError(); !error.empty()) {
        session_.Warning("the station's state file: " + error +
                         "; the station goes on, and station-status may be out of date");
    }
}

void Station::Event(const std::string& device, const std::string& text, nlohmann::json json) {
    // Every warning and note of a run goes to the station's log too: the log is what a line
    // keeps of a shift.
    static const std::set<std::string> kTold{"notice", "other-bridge-record",
                                             "unfinished-earlier-update"};
    if (kTold.contains(json.value("event", std::string()))) {
        session_.Log((text.starts_with(device + ":") ? text : device + ": " + text));
    }
    if (options_.json) {
        json["device"] = device;
        session_.Result(DumpJson(json) + "\n");
    } else {
        // Lines of the engine that name the device already are not named twice.
        session_.Result((text.starts_with(device + ":") ? text : device + ": " + text) + "\n");
    }
}

void Station::Tell(const std::string& text) {
    if (terminal_) {
        session_.Print(stderr, text + "\n");
    }
}

void Station::TellEnd(const std::string& device, const std::string& word,
                      const std::string& versions, double seconds, const std::string& reason,
                      const std::string& counts) {
    if (!terminal_) {
        return;
    }
    // The names in it came from outside: escaped, so only the station's own colours reach the
    // terminal.
    const char* paint = !colour_            ? ""
                        : word == "UPDATED" ? "\x1b[32m"
                        : word == "CURRENT" ? "\x1b[36m"
                                            : "\x1b[1;31m";
    Tell(fmt::format("{:<16} {}{:<8}{}  {}  {:.0f} s  {}\n{:<16} {}", OneLine(device), paint, word,
                     colour_ ? "\x1b[0m" : "", Printable(versions), seconds, Printable(reason), "",
                     counts));
}

// What the station hears of one bridge's run: its notes as events, its stop request.

} // namespace vtx::cli
