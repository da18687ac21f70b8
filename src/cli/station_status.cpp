// station-status [NAME]: what a station is doing, from the state file it replaces whole on every
// change, for the people who look after the line.
#include "cli/commands.hpp"
#include "cli/station_state.hpp"

#include "base/files.hpp"
#include "base/printable.hpp"
#include "update/json_text.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <csignal>
#include <sys/stat.h>

namespace vtx::cli {
namespace {

// A state file is a few kilobytes a port; this bounds what a damaged one can cost.
constexpr uint64_t kLargestState = 4U << 20U;

// A missing key and a null both give "", so callers can leave a part out by testing for empty.
// Values other than strings are dumped: the number 7 becomes "7".
std::string Field(const nlohmann::json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end()) {
        return "";
    }
    return found->is_string() ? OneLine(found->get<std::string>())
           : found->is_null() ? ""
                              : OneLine(found->dump());
}

std::string Counts(const nlohmann::json& counts) {
    const auto number = [&counts](const char* name) {
        // value() throws on anything but an object, so counts that are not one read as all zeros.
        // The names must match the keys that StationState::CountsLocked writes.
        return counts.is_object() ? counts.value(name, 0U) : 0U;
    };
    return CountsText({.updated = number("updated"),
                       .unchanged = number("unchanged"),
                       .failed = number("failed"),
                       .stopped = number("stopped"),
                       .skipped = number("skipped"),
                       .inProgress = number("in_progress")});
}

std::string BridgeLine(const nlohmann::json& bridge) {
    std::string line = fmt::format("  {:<16} ", Field(bridge, "node"));
    if (bridge.value("state", "") == "updating") {
        line += fmt::format("updating  {} {}% since {}", Field(bridge, "stage"),
                            bridge.value("percent", 0), Field(bridge, "since"));
    } else {
        line += "idle    ";
    }
    if (const auto last = bridge.find("last"); last != bridge.end() && last->is_object()) {
        const std::string before = Field(*last, "version_before");
        const std::string after = Field(*last, "version_after");
        // Without a version before, the versions are left out, as for a skipped bridge; "1.0"
        // before and none after prints "1.0 -> ?".
        line += "  last: " + Field(*last, "word") +
                (before.empty() ? "" : " " + before + " -> " + (after.empty() ? "?" : after)) +
                " at " + Field(*last, "at");
        if (const std::string reason = Field(*last, "reason"); !reason.empty()) {
            line += ": " + reason;
        }
    }
    const std::string serial = Field(bridge, "serial");
    return line + (serial.empty() ? "" : "  (serial " + serial + ")");
}

} // namespace

// Each step guards the next: the path, the file's type and owner, a read with an upper limit, then
// the parse. Showing a state counts as success even if its station is dead, so the exit code tells
// nothing about the line.
int RunStationStatus(Session& session) {
    const Options& options = session.Opts();
    const std::string name = options.positionals.empty() ? "default" : options.positionals.front();
    const auto file = StationStatePath(name);
    if (!file) {
        return session.Fail(
            Failure{file.error().kind == ErrorKind::Usage ? kExitUsage : kExitFailedUnchanged,
                    file.error().message, ""});
    }
    struct stat info {};
    // lstat does not follow links, so a symbolic link in the file's place fails the test for a
    // regular file below.
    if (::lstat(file->c_str(), &info) != 0) {
        return session.Fail(Failure{kExitFailedUnchanged,
                                    "no station called " + name + " has left its state here (" +
                                        file->string() + ": " + ErrnoText(errno) +
                                        "); start one with 'vtxflash watch --station " + name +
                                        "', or name the station that runs",
                                    ""});
    }
    // What it says of the line is believed only from the station that runs as this user or root.
    if (!S_ISREG(info.st_mode) || !TrustedByCaller(info)) {
        return session.Fail(Failure{
            kExitFailedUnchanged,
            file->string() + " is not a station's state file (" +
                (S_ISREG(info.st_mode) ? OwnerAndMode(info) : std::string("not a regular file")) +
                "), so nothing in it is shown; remove it",
            ""});
    }
    const auto contents = ReadRegularFile(file->string(), kLargestState, "station state");
    if (!contents) {
        return session.Fail(contents.error());
    }
    // The last argument turns exceptions off: bad JSON gives a discarded value, which is no object
    // and so is caught by the next test.
    auto state =
        nlohmann::json::parse(contents->bytes.begin(), contents->bytes.end(), nullptr, false);
    // The order matters: on an object, [] adds a null for a missing "bridges", which then fails
    // is_object, but on a value such as a number or a string it would throw.
    if (!state.is_object() || !state["bridges"].is_object()) {
        return session.Fail(Failure{kExitFailedUnchanged,
                                    file->string() + " is not a station's state (it is cut or "
                                                     "damaged); it is replaced at the station's "
                                                     "next change",
                                    ""});
    }
    // Whether its station still runs: a state left by a station that was killed says so.
    const auto pid = state.value("pid", 0);
    // Signal 0 sends nothing and only asks whether the process exists; EPERM means that it does
    // but belongs to another user. The pid must be above 0, because kill takes 0 and negative
    // numbers as groups of processes, and a missing pid reads as 0.
    const bool alive = pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
    const std::string said = state.value("state", std::string());
    // The file holds the last word its station wrote. "running" without a process becomes the
    // killed text, "stopped" stays "stopped", and a live process is shown with its own word, such
    // as "stopping".
    const std::string now = !alive && said != "stopped" ? "ended without stopping (killed?)"
                            : !alive                    ? "stopped"
                                                        : said;
    if (options.json) {
        // Both keys are added to the copy in memory only: "state" still gives what the station
        // wrote, "now" what was found out here.
        state["running"] = alive && said != "stopped";
        state["now"] = now;
        session.Result(DumpJson(state) + "\n");
        return session.Finish(kExitSuccess);
    }
    std::string text = fmt::format("station {} on {}: {} (started {}, pid {}); as of {}\n", name,
                                   Field(state, "host"), now, Field(state, "started"), pid,
                                   Field(state, "updated"));
    text += "image " + Field(state, "image") + " (CRC-32 " + Field(state, "image_crc32") + ")\n";
    text += Counts(state["counts"]) + "\n";
    // The bridges come out sorted by node name. An entry that is no object is skipped, such as the
    // null that Progress leaves for a node it does not know.
    for (const auto& [node, bridge] : state["bridges"].items()) {
        if (bridge.is_object()) {
            text += BridgeLine(bridge) + "\n";
        }
    }
    // last_failure is null until a run fails, and a missing key becomes null here too; in both
    // cases the line is left out.
    if (const auto& failure = state["last_failure"]; failure.is_object()) {
        const std::string serial = Field(failure, "serial");
        text += "last failure: " + Field(failure, "node") +
                (serial.empty() ? "" : " (serial " + serial + ")") + " at " + Field(failure, "at") +
                ": " + Field(failure, "result") + ": " + Field(failure, "reason") + "\n";
    }
    session.Result(text);
    return session.Finish(kExitSuccess);
}

} // namespace vtx::cli
