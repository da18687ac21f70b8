// State directory, backup names and the update history file.
#include "cli/state.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace vtx::cli {
namespace {

// Holds an exclusive flock on a lock file beside the history while it lives.
class FileLock {
  public:
    // The lock is on a file of its own because Save replaces the history by rename. A lock on the
    // history itself would stay with the old file, and a run that opened the new one would not see
    // it.
    explicit FileLock(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) {
            // flock blocks until the other holder lets go; a signal can end the wait early with
            // EINTR, and then it waits again.
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FileLock() {
        // Closing the descriptor releases the lock. The lock file stays on disk for the next run.
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // A copy would close the same descriptor a second time, and the lock would end with whichever
    // copy went first.
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    [[nodiscard]] bool Held() const { return fd_ >= 0; }

  private:
    int fd_;
};

// The keys must stay the same as those in FromJson, or saved values come back empty.
nlohmann::json ToJson(const UpdateRecord& r) {
    return {{"id", r.id},         {"device", r.device},
            {"image", r.image},   {"image_crc32", r.imageCrc32},
            {"backup", r.backup}, {"started", r.started},
            {"ended", r.ended},   {"result", r.result}};
}

UpdateRecord FromJson(const nlohmann::json& j) {
    UpdateRecord r;
    // A key that is absent reads as an empty string, so a record without "ended" counts as
    // unfinished.
    r.id = j.value("id", "");
    r.device = j.value("device", "");
    r.image = j.value("image", "");
    r.imageCrc32 = j.value("image_crc32", "");
    r.backup = j.value("backup", "");
    r.started = j.value("started", "");
    r.ended = j.value("ended", "");
    r.result = j.value("result", "");
    return r;
}

std::expected<std::vector<UpdateRecord>, std::string> Load(const std::filesystem::path& path) {
    std::ifstream in(path);
    // A first run has no file yet and starts from an empty history.
    if (!in) {
        return std::vector<UpdateRecord>{};
    }
    std::stringstream text;
    text << in.rdbuf();
    // With exceptions turned off, bad text gives a discarded value instead of a throw. An empty
    // file ends up there too.
    const auto json = nlohmann::json::parse(text.str(), nullptr, false);
    // Stopping here keeps Begin and Finish from saving a new list over a file they could not read.
    if (json.is_discarded() || !json.is_array()) {
        return std::unexpected(fmt::format(
            "the history file {} is damaged; move it away to start a new one", path.string()));
    }
    std::vector<UpdateRecord> records;
    for (const auto& item : json) {
        records.push_back(FromJson(item));
    }
    return records;
}

// Written to a temporary file and renamed, so a crash never leaves half a history.
std::expected<void, std::string> Save(const std::filesystem::path& path,
                                      const std::vector<UpdateRecord>& records) {
    // Made an array explicitly: a default value would dump as null when there are no records, and
    // Load would reject that.
    nlohmann::json json = nlohmann::json::array();
    for (const auto& r : records) {
        json.push_back(ToJson(r));
    }
    // Beside the target, so the rename stays within one directory and replaces the old file in one
    // step.
    const auto temporary = path.string() + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << json.dump(2) << "\n";
        // Flushed before the test so that a full disk shows up here, while the old history is
        // still in place. The block then closes the file before the rename.
        if (!out.flush()) {
            return std::unexpected(
                fmt::format("cannot write {}: {}", temporary, std::strerror(errno)));
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, path, error);
    if (error) {
        return std::unexpected(
            fmt::format("cannot replace {}: {}", path.string(), error.message()));
    }
    return {};
}

} // namespace

std::string UtcNow(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[64];
    // The result must fit in 63 characters and the terminator; the two formats used in this file
    // need 16 and 20.
    std::strftime(text, sizeof text, format, &utc);
    return text;
}

std::expected<std::filesystem::path, std::string> StateDirectory() {
    std::filesystem::path base;
    // A relative XDG_STATE_HOME is passed over, and HOME decides.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
        base = state;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
        base = std::filesystem::path(home) / ".local" / "state";
    } else {
        return std::unexpected("neither XDG_STATE_HOME nor HOME is set; give --backup FILE");
    }
    const auto directory = base / "vtxflash";
    std::error_code error;
    // Creating the inner directory creates its parents too, so the history and its lock file have
    // a place. Directories that exist already are no error.
    std::filesystem::create_directories(directory / "backups", error);
    if (error) {
        return std::unexpected(
            fmt::format("cannot create {}: {}", directory.string(), error.message()));
    }
    return directory;
}

std::expected<std::filesystem::path, std::string> DefaultBackupPath(const std::string& device) {
    auto directory = StateDirectory();
    if (!directory) {
        return std::unexpected(directory.error());
    }
    // Only the last component is used, so /dev/sdb gives "sdb"; a path that ends in a slash has
    // none and becomes "device".
    const std::string name = std::filesystem::path(device).filename().string();
    return *directory / "backups" /
           fmt::format("{}-{}.bin", name.empty() ? "device" : name, UtcNow("%Y%m%dT%H%M%SZ"));
}

// Only settles the path. The file is first read by Records, Begin or Finish, so a damaged one is
// reported there.
std::expected<History, std::string> History::Open() {
    auto directory = StateDirectory();
    if (!directory) {
        return std::unexpected(directory.error());
    }
    return History(*directory / "history.json");
}

std::expected<std::vector<UpdateRecord>, std::string> History::Records() const {
    FileLock lock(path_.string() + ".lock");
    return Load(path_);
}

std::expected<std::string, std::string> History::Begin(UpdateRecord record) {
    FileLock lock(path_.string() + ".lock");
    auto records = Load(path_);
    if (!records) {
        return std::unexpected(records.error());
    }
    // The process id tells apart two runs that start within the same second. An id or start time
    // set by the caller is overwritten.
    record.id = fmt::format("{}-{}", UtcNow("%Y%m%dT%H%M%SZ"), ::getpid());
    record.started = UtcNow();
    records->push_back(record);
    if (auto saved = Save(path_, *records); !saved) {
        return std::unexpected(saved.error());
    }
    return record.id;
}

std::expected<void, std::string> History::Finish(const std::string& id, const std::string& result) {
    FileLock lock(path_.string() + ".lock");
    auto records = Load(path_);
    if (!records) {
        return std::unexpected(records.error());
    }
    // An id that is not found changes no record; the list is saved back as it was and the call
    // still succeeds.
    for (auto& record : *records) {
        if (record.id == id) {
            record.ended = UtcNow();
            record.result = result;
        }
    }
    return Save(path_, *records);
}

std::optional<UpdateRecord> History::Unfinished(const std::string& device) const {
    auto records = Records();
    // A history that cannot be read gives no warning rather than an error.
    if (!records) {
        return std::nullopt;
    }
    // Begin appends, so going backwards meets the newest record first, and only that one decides:
    // an unfinished run followed by a finished one of the same device gives nothing.
    for (auto it = records->rbegin(); it != records->rend(); ++it) {
        if (it->device == device) {
            if (it->ended.empty()) {
                return *it;
            }
            return std::nullopt; // a later run finished
        }
    }
    return std::nullopt;
}

} // namespace vtx::cli
