// What vtxflash keeps between runs, in the user's state directory: backups and the update
// history that warns about an update that never finished.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vtx::cli {

// $XDG_STATE_HOME/vtxflash, or ~/.local/state/vtxflash; created when missing.
[[nodiscard]] std::expected<std::filesystem::path, std::string> StateDirectory();

// A new backup path for device: backups/<device name>-<UTC time>.bin under the state directory.
[[nodiscard]] std::expected<std::filesystem::path, std::string>
DefaultBackupPath(const std::string& device);

struct UpdateRecord {
    std::string id;
    std::string device;
    std::string image;
    std::string imageCrc32; // eight hexadecimal digits
    std::string backup;     // empty without a backup
    std::string started;    // UTC, ISO 8601
    std::string ended;      // empty while unfinished
    std::string result;     // "success", "failed", "interrupted"; empty while unfinished
};

// The history file, read and rewritten under an exclusive lock so that two runs do not lose
// each other's records.
class History {
  public:
    [[nodiscard]] static std::expected<History, std::string> Open();

    [[nodiscard]] std::expected<std::vector<UpdateRecord>, std::string> Records() const;
    // Records the start of an update; gives its id.
    [[nodiscard]] std::expected<std::string, std::string> Begin(UpdateRecord record);
    [[nodiscard]] std::expected<void, std::string> Finish(const std::string& id,
                                                          const std::string& result);
    // The latest record of device that never finished.
    [[nodiscard]] std::optional<UpdateRecord> Unfinished(const std::string& device) const;

  private:
    explicit History(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

[[nodiscard]] std::string UtcNow(const char* format = "%Y-%m-%dT%H:%M:%SZ");

} // namespace vtx::cli
