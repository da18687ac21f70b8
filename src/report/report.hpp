// The support bundle a user attaches to a bug: what the tool knows of one device (its udev
// properties, the kernel's lines of it, the answers of the reading commands and their traces, the
// records of it) and the logs and traces the user names, in one compressed tar whose README.txt
// lists every file. The only target that links libarchive; the command line and the window both
// make the bundle through it.
#pragma once

#include "base/error.hpp"
#include "update/state.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace vtx {

struct ReportRequest {
    std::string device; // the bridge the report is about
    std::string file;   // the bundle: a new file (never over one, nor through a link), 0600
    // Files the user adds: regular files of their own (or root's), a trace beginning with the
    // trace's version line. One that is refused stops the bundle before anything runs.
    std::vector<std::string> logFiles;
    std::vector<std::string> traceFiles;
    // The command-line tool that runs the bundle's commands, each as the user would (a name
    // without a directory is looked for on the PATH).
    std::filesystem::path tool;
    std::string version; // the tool's version, as the bundle states it
    StateLocations state;
};

struct ReportWritten {
    std::string file;
    std::vector<std::string> files; // the bundle's files, as the archive names them
};

// Writes the bundle; it appears whole or not at all. The errors name the file and what to do.
[[nodiscard]] std::expected<ReportWritten, Error> WriteReport(const ReportRequest& request);

} // namespace vtx
