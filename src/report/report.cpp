// The support bundle a user attaches to a bug: a compressed tar written through libarchive,
// holding what the tool knows of the device and this user's dealings with it, and nothing else:
// the files are listed in its README.txt.
#include "report/report.hpp"

#include "base/files.hpp"
#include "base/unique_fd.hpp"
#include "discovery/discovery.hpp"
#include "trace/trace.hpp"
#include "update/json_text.hpp"
#include "update/record_json.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace vtx {
namespace {

// The largest trace file the bundle takes; a longer one is cut, and the cut is said in it.
constexpr uintmax_t kLargestTrace = 64U << 20U;

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_write_free(a); }
};

// A private directory for the commands' outputs and traces, removed with everything in it.
class ScratchDir {
  public:
    ScratchDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vtxflash-report-XXXXXX");
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!path_.empty()) {
            std::filesystem::remove_all(path_, ignored);
        }
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    [[nodiscard]] const std::filesystem::path& Path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// At most the largest trace of a regular file; "" for one that cannot be read.
std::string FileText(const std::filesystem::path& path) {
    const auto contents = ReadRegularFile(path.string(), kLargestTrace, "file");
    return contents ? std::string(contents->bytes.begin(), contents->bytes.end()) : std::string();
}

// Runs the tool with args (never a shell), its standard output and error into files; gives its
// exit code, or -1 when it could not be run. A tool named without a directory is looked for on
// the PATH.
int RunTool(const std::filesystem::path& tool, const std::vector<std::string>& args,
            const std::filesystem::path& out, const std::filesystem::path& err) {
    std::vector<std::string> words{tool.string()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return -1;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The installed package's version, from dpkg's database; "" where the tool was not installed as
// a package.
std::string PackageVersion() {
    const auto status = ReadRegularFile("/var/lib/dpkg/status", 64U << 20U, "dpkg status");
    if (!status) {
        return "";
    }
    std::istringstream lines(std::string(status->bytes.begin(), status->bytes.end()));
    bool ours = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) {
            ours = false;
        } else if (line == "Package: vtxflash") {
            ours = true;
        } else if (ours && line.starts_with("Version: ")) {
            return line.substr(9);
        }
    }
    return "";
}

// The kernel's messages that name the disk (its kernel name as a word), the newest
// kMaxKernelLines of them: read from /dev/kmsg without waiting, so a quiet log never holds the
// bundle up. Says why where the log cannot be read.
constexpr size_t kMaxKernelLines = 200;
std::string KernelMessages(const std::string& device) {
    std::error_code error;
    const auto resolved = std::filesystem::canonical(device, error);
    const std::string name = (error ? std::filesystem::path(device) : resolved).filename().string();
    UniqueFd kmsg(::open("/dev/kmsg", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!kmsg) {
        return "the kernel log cannot be read: " + std::string(std::strerror(errno)) + "\n";
    }
    std::vector<std::string> kept;
    std::array<char, 8192> record{};
    for (size_t read = 0; read < 100000; ++read) {
        const ssize_t got = ::read(kmsg.Get(), record.data(), record.size() - 1);
        if (got < 0 && errno == EPIPE) {
            continue; // records were overwritten while reading: go on with the next
        }
        if (got <= 0) {
            break;
        }
        std::string text(record.data(), static_cast<size_t>(got));
        const auto body = text.find(';');
        text = body == std::string::npos ? text : text.substr(body + 1);
        const auto end = text.find('\n');
        text = text.substr(0, end);
        // The name as a word: sdb, not sdba; "sdb:" and "[sdb]" count.
        for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
            const auto isWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)); };
            const bool before = at == 0 || !isWord(text[at - 1]);
            const bool after = at + name.size() >= text.size() || !isWord(text[at + name.size()]);
            if (before && after) {
                kept.push_back(text);
                if (kept.size() > kMaxKernelLines) {
                    kept.erase(kept.begin());
                }
                break;
            }
        }
    }
    std::string joined;
    for (const auto& line : kept) {
        joined += line + "\n";
    }
    return joined.empty() ? "the kernel log names no " + name + "\n" : joined;
}

// The machine record's rows of updates given this device, newest first (root's unfinished updates
// that every user is told of).
std::string MachineRows(const StateLocations& state, const std::string& device) {
    auto machine = History::OpenShared(state);
    if (!machine) {
        return "the machine record cannot be read: " + machine.error().message + "\n";
    }
    auto rows = machine->List({.node = device, .limit = 1000});
    if (!rows) {
        return "the machine record cannot be read: " + rows.error().message + "\n";
    }
    nlohmann::json json = nlohmann::json::array();
    for (const auto& r : *rows) {
        json.push_back(HistoryRecordJson(r));
    }
    return DumpJson(json) + "\n";
}

// A file the user names for the bundle: a regular file (a link is not followed) that this user
// owns (or root does), so that root's bundle never carries another user's file, cut at the largest
// trace with the cut said in it. A trace must begin with the trace's version line.
std::expected<std::string, Error> GivenFile(const std::string& named, const std::string& flag,
                                            const std::string& what) {
    struct stat info {};
    if (::lstat(named.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::unexpected(Error{.kind = ErrorKind::Usage,
                                     .message = flag + " " + named +
                                                " is not a regular file (a link is not "
                                                "followed); name the " +
                                                what + " itself"});
    }
    if (!OwnedByCallerOrRoot(info)) {
        return std::unexpected(Error{.kind = ErrorKind::Usage,
                                     .message = flag + " " + named + " belongs to user " +
                                                std::to_string(info.st_uid) +
                                                ", not to you: only your own " + what +
                                                " files go into your report; nothing was written"});
    }
    std::string text = FileText(named);
    if (what == "trace" && !text.starts_with(std::string(kTraceMagic) + "\n")) {
        return std::unexpected(Error{.kind = ErrorKind::Usage,
                                     .message = flag + " " + named +
                                                " is not a trace (it does not begin with \"" +
                                                std::string(kTraceMagic) +
                                                "\"); name a file that --trace wrote; nothing "
                                                "was written"});
    }
    if (static_cast<uintmax_t>(info.st_size) > kLargestTrace) {
        text += "\n# cut: the file holds more than 64 MiB\n";
    }
    return text;
}

std::string OsText() {
    std::string text;
    std::ifstream release("/etc/os-release");
    for (std::string line; std::getline(release, line);) {
        if (line.starts_with("PRETTY_NAME=")) {
            text += "os: " + line.substr(12) + "\n";
        }
    }
    utsname names{};
    if (::uname(&names) == 0) {
        text += fmt::format("kernel: {} {} {}\n", names.sysname, names.release, names.machine);
    }
    return text;
}

} // namespace

std::expected<ReportWritten, Error> WriteReport(const ReportRequest& request) {
    const std::string& file = request.file;
    // A new file, never over a file or a link, that appears whole or not at all, readable by its
    // owner alone: a bundle holds what the bridge answered.
    auto made = NewFile::Create(file, "report");
    if (!made) {
        return std::unexpected(made.error());
    }
    NewFile& bundleFile = *made;
    if (::fchmod(bundleFile.Fd(), 0600) != 0) {
        return std::unexpected(bundleFile.WriteError(errno));
    }
    ScratchDir scratch;
    if (scratch.Path().empty()) {
        return std::unexpected(Error{.kind = ErrorKind::File,
                                     .errnum = errno,
                                     .message = "cannot make a scratch directory for the report"});
    }
    // The files the user named are checked first: one that is refused stops the bundle before any
    // command runs.
    std::vector<std::pair<std::string, std::string>> given;
    for (const auto& [flag, folder, what, files] :
         {std::tuple{"--log-file", "logs/", "log", &request.logFiles},
          std::tuple{"--trace-file", "traces/given/", "trace", &request.traceFiles}}) {
        for (const auto& named : *files) {
            auto text = GivenFile(named, flag, what);
            if (!text) {
                return std::unexpected(text.error());
            }
            given.emplace_back(folder + std::filesystem::path(named).filename().string(),
                               std::move(*text));
        }
    }
    std::vector<std::pair<std::string, std::string>> entries; // name, contents
    const std::string package = PackageVersion();
    entries.emplace_back(
        "tool.txt", "vtxflash " + request.version +
                        "\npackage: " + (package.empty() ? "not installed as a package" : package) +
                        "\n" + OsText());
    std::string udev;
    for (const auto& [name, value] : UdevProperties(request.device)) {
        udev += name + "=" + value + "\n";
    }
    entries.emplace_back(
        "udev.txt", udev.empty() ? "udev knows no block device at " + request.device + "\n" : udev);
    // The commands, each run as the user would, its output and its trace.
    struct Command {
        std::string name;
        std::vector<std::string> args;
        bool traced;
    };
    const std::vector<Command> commands{
        // This bridge's own entry: no other disk of the machine is named, or sent a command.
        {"list", {"list", "--json", request.device}, false},
        {"identify", {"identify", request.device}, true},
        {"version", {"version", request.device}, true},
        {"status-topology", {"status", request.device, "topology"}, true},
        {"status-capabilities", {"status", request.device, "capabilities"}, true},
        {"status-raid", {"status", request.device, "raid"}, true},
        {"status-disks", {"status", request.device, "disks"}, true},
        {"status-enclosure", {"status", request.device, "enclosure"}, true},
        {"history", {"history", "--json", "--limit", "0", "--node", request.device}, false},
    };
    for (const auto& command : commands) {
        const auto out = scratch.Path() / (command.name + ".out");
        const auto err = scratch.Path() / (command.name + ".err");
        const auto trace = scratch.Path() / (command.name + ".trace");
        std::vector<std::string> args;
        if (command.traced) {
            args = {"--trace", trace.string()};
        }
        args.insert(args.end(), command.args.begin(), command.args.end());
        const int code = RunTool(request.tool, args, out, err);
        std::string text =
            fmt::format("$ vtxflash {}\nexit code {}\n--- standard output\n{}"
                        "--- standard error\n{}",
                        fmt::join(command.args, " "), code, FileText(out), FileText(err));
        entries.emplace_back("commands/" + command.name + ".txt", std::move(text));
        if (command.traced && std::filesystem::exists(trace)) {
            entries.emplace_back("traces/" + command.name + ".trace", FileText(trace));
        }
    }
    entries.emplace_back("kernel.txt", KernelMessages(request.device));
    entries.emplace_back("machine-record.json", MachineRows(request.state, request.device));
    entries.insert(entries.end(), given.begin(), given.end());
    std::string readme = "vtxflash report of " + request.device +
                         ": attach this file to a bug. It holds these files and no others:\n";
    for (const auto& [name, contents] : entries) {
        readme += fmt::format("  {} ({} bytes)\n", name, contents.size());
    }
    entries.insert(entries.begin(), {"README.txt", readme});

    std::unique_ptr<archive, ArchiveDeleter> bundle(archive_write_new());
    archive_write_set_format_pax_restricted(bundle.get());
    archive_write_add_filter_gzip(bundle.get());
    bool written = archive_write_open_fd(bundle.get(), bundleFile.Fd()) == ARCHIVE_OK;
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const std::string top = "vtxflash-report/";
    for (const auto& [name, contents] : entries) {
        if (!written) {
            break;
        }
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                            archive_entry_free);
        archive_entry_set_pathname(entry.get(), (top + name).c_str());
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(contents.size()));
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0600);
        archive_entry_set_mtime(entry.get(), now, 0);
        written = archive_write_header(bundle.get(), entry.get()) == ARCHIVE_OK &&
                  archive_write_data(bundle.get(), contents.data(), contents.size()) ==
                      static_cast<la_ssize_t>(contents.size());
    }
    written = archive_write_close(bundle.get()) == ARCHIVE_OK && written;
    if (!written) {
        const std::string why = archive_error_string(bundle.get()) != nullptr
                                    ? archive_error_string(bundle.get())
                                    : "write failed";
        return std::unexpected(Error{.kind = ErrorKind::File,
                                     .message = "cannot write the report " + file + ": " + why +
                                                "; nothing was kept"});
    }
    if (auto committed = bundleFile.Commit(); !committed) {
        return std::unexpected(committed.error());
    }
    ReportWritten result{.file = file, .files = {}};
    for (const auto& [name, contents] : entries) {
        result.files.push_back(top + name);
    }
    return result;
}

} // namespace vtx
