// What an administrator sets for every run of the tools on a machine: the configuration file
// (/etc/vtxflash/vtxflash.conf, or the one --config names). Sections and `key = value` lines;
// whatever a command-line option sets overrides it.
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vtx {

inline constexpr const char* kDefaultConfigPath = "/etc/vtxflash/vtxflash.conf";

// The images this machine may write, by the SHA-256 of their bytes (64 lowercase hexadecimal
// digits): an image on the blocked list is refused, and so is one missing from a non-empty
// allowed list. A restore writes a backup, not an image, and is never refused by it.
struct ImagePolicy {
    std::vector<std::string> allowed; // empty: every image not blocked
    std::vector<std::string> blocked;
    std::string source; // the file that set them, for the refusal's words
};

// A station of a production line, `[station NAME]`: what `vtxflash watch --station NAME` (and
// the unit vtxflash-station@NAME.service) runs.
struct StationConfig {
    std::vector<std::string> ports; // as --ports: node or ID_PATH globs; empty: every port
    std::string image;              // the image every arriving bridge gets
    std::string report;             // the production record (CSV); empty: none
    bool updateAttached = false;    // attached = update: bridges there at the start are updated
};

struct ToolConfig {
    std::string path; // the file read; empty where there was none
    ImagePolicy images;
    std::optional<uint32_t> answerWaitMs;
    std::optional<uint32_t> answerMargin;
    std::map<std::string, StationConfig> stations; // by name
    // [history] keep-days: closed records older than this many days go at each update's end;
    // unset: every record is kept.
    std::optional<uint32_t> keepDays;
};

// Reads the configuration at path. A missing file is no configuration unless mustExist (a file
// the user named). The file must be its reader's or root's and writable by its owner alone, as
// a history must. Anything it cannot read (an unknown section or key, a bad value, a section
// twice) is a usage error naming the file and the line.
[[nodiscard]] std::expected<ToolConfig, Error> LoadConfig(const std::string& path, bool mustExist);

// Whether an image of these bytes (read from path) may be written here; the refusal names its
// SHA-256, the list that refuses it and where that list was set, and says that nothing changed.
[[nodiscard]] std::expected<void, Error> CheckImageAllowed(const ImagePolicy& policy,
                                                           const std::string& path,
                                                           std::span<const uint8_t> bytes);

} // namespace vtx
