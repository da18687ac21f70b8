// The station's state file, replaced whole by rename on every change.
#include "cli/station_state.hpp"

#include "base/files.hpp"
#include "base/printable.hpp"
#include "base/unique_fd.hpp"
#include "base/utc.hpp"
#include "update/json_text.hpp"
#include "update/state.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtx::cli {

std::string CountsText(const StationCounts& c) {
    return fmt::format(
        "bridges updated {}, unchanged {}, failed {}, stopped {}, skipped {}, in progress {}",
        c.updated, c.unchanged, c.failed, c.stopped, c.skipped, c.inProgress);
}

// The name becomes part of a file name, so slashes and a leading dot are refused before a path is
// built: "line-1" gives station-line-1.json, "../x" gives an error. Only the path is worked out
// here; WriteLocked makes the directory.
std::expected<std::filesystem::path, Error> StationStatePath(const std::string& name) {
    // The test for empty must come first, because front() on an empty string is undefined.
    if (name.empty() || name.size() > 64 ||
        name.find_first_not_of(
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.") !=
            std::string::npos ||
        name.front() == '.') {
        return std::unexpected(Error{.kind = ErrorKind::Usage,
                                     .message = "a station's name is a word of letters, digits, "
                                                "'-', '_' and '.' (not first), got '" +
                                                OneLine(name) + "'"});
    }
    std::filesystem::path directory;
    // An unset, empty or relative value falls through to the next choice. "/run/a:/run/b" gives
    // "/run/a"; without a colon, find returns npos and substr keeps the whole string.
    if (const char* runtime = std::getenv("RUNTIME_DIRECTORY");
        runtime != nullptr && runtime[0] == '/') {
        // systemd may name several, separated by ':'; the station's is the first.
        directory = std::string(runtime).substr(0, std::string(runtime).find(':'));
    } else if (::geteuid() == 0) {
        directory = "/run/vtxflash";
    } else if (const char* user = std::getenv("XDG_RUNTIME_DIR");
               user != nullptr && user[0] == '/') {
        directory = std::filesystem::path(user) / "vtxflash";
    } else {
        return std::unexpected(Error{.kind = ErrorKind::File,
                                     .message = "no runtime directory for the station's state: "
                                                "neither RUNTIME_DIRECTORY nor XDG_RUNTIME_DIR is "
                                                "set; set XDG_RUNTIME_DIR"});
    }
    return directory / ("station-" + name + ".json");
}

StationState::StationState(std::filesystem::path file, const std::string& name,
                           const std::string& image, const std::string& imageCrc32,
                           const std::vector<std::string>& ports)
    : file_(std::move(file)) {
    char host[256] = {};
    (void)::gethostname(host, sizeof host - 1);
    state_ = {{"station", name},
              {"host", std::string(host)},
              {"pid", ::getpid()},
              {"started", UtcNow()},
              {"updated", UtcNow()},
              {"state", "running"},
              {"image", image},
              {"image_crc32", imageCrc32},
              {"ports", ports},
              {"counts", nlohmann::json::object()},
              {"bridges", nlohmann::json::object()},
              {"last_failure", nullptr}};
    // No other thread can use this object yet, but the helpers expect mutex_ to be held. The empty
    // counts put all six keys in as 0 before the first write.
    std::scoped_lock lock(mutex_);
    CountsLocked({});
    WriteLocked();
}

// The caller holds mutex_, and the reference points into state_, so it must not be used once the
// lock ends. A node seen for the first time comes out of operator[] as null and gets its starting
// fields; port and serial are set on each call, since another bridge may have come to the same
// node.
nlohmann::json& StationState::BridgeLocked(const std::string& node, const DiskTags& tags) {
    nlohmann::json& bridge = state_["bridges"][node];
    if (!bridge.is_object()) {
        bridge = {{"node", node}, {"state", "idle"}, {"last", nullptr}};
    }
    bridge["port"] = tags.path;
    bridge["serial"] = tags.serial;
    return bridge;
}

void StationState::CountsLocked(const StationCounts& c) {
    state_["counts"] = {{"updated", c.updated}, {"unchanged", c.unchanged},
                        {"failed", c.failed},   {"stopped", c.stopped},
                        {"skipped", c.skipped}, {"in_progress", c.inProgress}};
}

void StationState::Began(const std::string& node, const DiskTags& tags,
                         const StationCounts& counts) {
    std::scoped_lock lock(mutex_);
    nlohmann::json& bridge = BridgeLocked(node, tags);
    // stage, percent and since exist only while a run is on, and Ended erases them; last still
    // holds the end before this one.
    bridge["state"] = "updating";
    bridge["stage"] = "reading";
    bridge["percent"] = 0;
    bridge["since"] = UtcNow();
    CountsLocked(counts);
    WriteLocked();
}

void StationState::Progress(const std::string& node, std::string_view stage, int percent) {
    std::scoped_lock lock(mutex_);
    nlohmann::json& bridge = state_["bridges"][node];
    // value() throws on null, which is what operator[] gives for an unknown node, so is_object is
    // tested first. A repeated pair returns without a write: right after Began, "reading" at 0
    // leaves the file alone, and "reading" at 1 replaces it.
    if (!bridge.is_object() ||
        (bridge.value("stage", "") == stage && bridge.value("percent", -1) == percent)) {
        return;
    }
    bridge["stage"] = std::string(stage);
    bridge["percent"] = percent;
    WriteLocked();
}

void StationState::Ended(const std::string& node, const DiskTags& tags, const StationEnd& end,
                         const StationCounts& counts) {
    std::scoped_lock lock(mutex_);
    nlohmann::json& bridge = BridgeLocked(node, tags);
    bridge["state"] = "idle";
    bridge.erase("stage");
    bridge.erase("percent");
    bridge.erase("since");
    bridge["last"] = {{"word", end.word},
                      {"result", end.result},
                      {"version_before", end.versionBefore},
                      {"version_after", end.versionAfter},
                      {"reason", end.reason},
                      {"at", UtcNow()}};
    // A later success leaves last_failure in place; only the next failure replaces it.
    if (end.failed) {
        state_["last_failure"] = {{"node", node},          {"port", tags.path},
                                  {"serial", tags.serial}, {"result", end.result},
                                  {"reason", end.reason},  {"at", UtcNow()}};
    }
    CountsLocked(counts);
    WriteLocked();
}

void StationState::Skipped(const std::string& node, const DiskTags& tags, const std::string& why,
                           const StationCounts& counts) {
    std::scoped_lock lock(mutex_);
    nlohmann::json& bridge = BridgeLocked(node, tags);
    // The bridge's state is not touched: a new node stays idle, and one being updated stays so.
    // The entry has no versions, so station-status prints none for it.
    bridge["last"] = {
        {"word", "SKIPPED"}, {"result", "skipped"}, {"reason", why}, {"at", UtcNow()}};
    CountsLocked(counts);
    WriteLocked();
}

void StationState::SetStation(std::string_view state) {
    std::scoped_lock lock(mutex_);
    state_["state"] = std::string(state);
    WriteLocked();
}

// told_ is never set back, so at most one error is handed out in the object's life: the latest one
// kept when the call comes.
std::string StationState::TakeError() {
    std::scoped_lock lock(mutex_);
    if (error_.empty() || told_) {
        return "";
    }
    told_ = true;
    return error_;
}

// The caller holds mutex_. The text goes to a temporary file in the same directory, because rename
// cannot cross file systems. On failure the old file stays, error_ says why, and state_ keeps the
// change for the next write.
void StationState::WriteLocked() {
    state_["updated"] = UtcNow();
    const std::string text = DumpJson(state_, 2) + "\n";
    const std::filesystem::path directory = file_.parent_path();
    // Everyone may read what the line is doing; only its station writes it.
    if (::mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST) {
        error_ = "cannot make " + directory.string() + ": " + ErrnoText(errno);
        return;
    }
    std::string temporary = (directory / ("." + file_.filename().string() + ".XXXXXX")).string();
    UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd) {
        error_ = "cannot write in " + directory.string() + ": " + ErrnoText(errno);
        return;
    }
    // mkostemp creates the file with mode 0600, so without fchmod other users could not read the
    // state.
    const bool written =
        ::fchmod(fd.Get(), 0644) == 0 &&
        WriteAll(fd.Get(), std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    // Closing the file may change errno, so the reason for a failed write is saved first.
    const int errnum = errno;
    fd = UniqueFd();
    if (!written || ::rename(temporary.c_str(), file_.c_str()) != 0) {
        // If the write succeeded, it was rename that failed and errno is still its own; it is
        // taken before unlink, which may overwrite it.
        const int why = written ? errno : errnum;
        (void)::unlink(temporary.c_str());
        error_ = "cannot write " + file_.string() + ": " + ErrnoText(why);
    }
}

} // namespace vtx::cli
