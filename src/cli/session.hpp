// What every vtxflash subcommand shares: its options, where the console lines, warnings and the
// log go, how results and failures are printed.
#pragma once

#include "base/error.hpp"
#include "cli/exit_codes.hpp"
#include "discovery/discovery.hpp"
#include "discovery/udisks.hpp"
#include "protocol/ack.hpp"
#include "trace/trace.hpp"
#include "update/config.hpp"
#include "update/notices.hpp"
#include "update/state.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/printable.hpp"
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vtx::cli {

// What each command was given. The options every command takes come first; each family of
// commands has its own group.
struct UpdateOptions { // update, restore, verify, backup
    std::string backupPath;
    bool noBackup = false;
    bool noVerify = false;
    bool large = false;
    bool replaceConfig = false;
    bool exact = false;
    bool truncate = false;
    bool noRecord = false;
    bool allowBlank = false; // write an image of nothing but 0xFF
    // The bridge's flash size in bytes, as the user states it.
    std::optional<uint32_t> flashSize;
    bool restore = false;
    bool fromAnotherBridge = false;
};

struct RawOptions { // status, register, bist, rebuild, raid-verify, mode-change
    std::string what;
    std::string reg;
    std::string value;
    std::string p1;
    std::string p2;
    std::string p3;
};

struct HistoryOptions { // history: a filter of the listing, newest first; forget, prune
    size_t limit = 100;
    std::string bridge;
    std::string node;
    std::string result;
    std::string since;
    std::string before;                 // forget: only records started before this UTC time
    std::vector<std::string> recordIds; // forget: the records' ids
};

struct WatchOptions { // watch and its station
    bool passwordStdin = false;
    std::vector<std::string> ports; // the station's ports: ID_PATH globs or device nodes
    std::string station;            // --station NAME: [station NAME] of the configuration
    int grantTimeout = 30;
};

struct ReportOptions {                   // report
    std::vector<std::string> traceFiles; // the traces the user adds
    std::vector<std::string> logFiles;   // the --log files the user adds
};

struct TraceOptions { // trace show
    std::string only; // --only: failures, flash or commands
};

struct Options {
    bool json = false;
    bool verbose = false;
    bool quiet = false;
    bool yes = false;
    std::string logPath;
    std::string tracePath; // --trace: every exchange of the run recorded there
    // How long a poll waits for an answer, in real time (0: no bound); unset: the
    // configuration's, else the default.
    std::optional<uint32_t> answerWaitMs;
    std::optional<uint32_t> answerMargin;
    std::string configPath; // --config: read instead of /etc/vtxflash/vtxflash.conf
    std::string device;
    // update: several devices, or every bridge of the machine
    std::vector<std::string> devices;
    bool all = false;
    std::vector<std::string> positionals; // as given: DEVICE... IMAGE
    // update, verify, backup; the station's (watch --update)
    std::string image;
    // The station's production record (CSV, appended); report's FILE.
    std::string reportPath;

    UpdateOptions update;
    RawOptions raw;
    HistoryOptions history;
    WatchOptions watch;
    ReportOptions report;
    TraceOptions trace;
};

struct Failure {
    ExitCode code;
    std::string message;
    std::string flashState; // what the flash holds after a change that did not finish
    // Further fields of the failure's JSON object (an update's outcome, sectors and versions).
    nlohmann::json details = nlohmann::json::object();
};

// The exit code of an error from the libraries.
[[nodiscard]] ExitCode ExitCodeFor(const Error& error);
[[nodiscard]] Failure FailureFor(const Error& error);

class LiveLines;

// Lives for one run of the tool, and is handed to every command: its options, where its output
// goes, its log. Routes the libraries' console lines to the log (--log) and to standard error
// (--verbose), and writes the log: a timestamp on every line, the command line first, the
// outcome last. The update layer's notices come as values; the commands print them. Any thread
// (the station's workers) may print through it.
class Session {
  public:
    // The bridges a run's commands open, made by Begin with the run's channel options (its
    // answer wait and margin, its trace); the machine's disks when none is given.
    using DeviceMaker = std::function<std::unique_ptr<DeviceAccess>(ChannelOptions)>;
    // config: the machine's configuration as the command line read it; state: where the
    // histories and backups are, as its environment says.
    Session(const Options& options, ToolConfig config, StateLocations state,
            DeviceMaker devices = {});
    ~Session();
    // Opens the log and takes over the console; an error that says why when the log cannot be
    // opened, before anything has been done.
    [[nodiscard]] std::expected<void, Error> Begin(const std::vector<std::string>& commandLine);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Notes a line in the log only.
    void Log(std::string_view text);
    // The run's outcome: written to the log, and for a failure printed (text or JSON). A
    // success whose result could not be written to standard output (a full disk, an I/O error;
    // not a reader that went away) is a failure, exit 1, unless the run changed the flash: then
    // the message says so and the exit code stays.
    [[nodiscard]] int Finish(int exitCode);
    // Notes that this run changed the flash and finished it.
    // Any thread (the station's workers).
    void FlashChanged() { flashChanged_ = true; }
    [[nodiscard]] int Fail(const Failure& failure);
    [[nodiscard]] int Fail(const Error& error) { return Fail(FailureFor(error)); }
    // A command line that cannot be used (a bad number): exit 4, as a usage error of the parser.
    [[nodiscard]] int FailUsage(const Error& error);

    [[nodiscard]] const Options& Opts() const { return options_; }
    // The machine's devices as this run opens them: its answer wait and margin, and its trace
    // (--trace). Set up by Begin. What finds disks (list, watch, --all) probes these.
    [[nodiscard]] const SystemDevices& Devices() const { return *devices_; }
    // The bridges the commands that name their device open: the machine's devices, or the ones
    // the Session was given.
    [[nodiscard]] const DeviceAccess& Access() const {
        return given_ ? *given_ : static_cast<const DeviceAccess&>(*devices_);
    }
    // Ends every wait of an open through udisksd of this run's devices, now and later (a stop
    // signal was taken): each is refused as stopped within a tenth of a second.
    void StopWaits() { busStop_.Stop(); }
    // The machine's configuration (none where there is no file).
    [[nodiscard]] const ToolConfig& Config() const { return config_; }
    [[nodiscard]] const StateLocations& State() const { return state_; }

    // Writes text to a stream and never fails the run: a closed standard output (a pipe whose
    // reader went away) must not end an update. A line is never cut by another thread's, and
    // the live lines stay below it.
    void Print(std::FILE* stream, std::string_view text);
    // Standard output: results only.
    // The result, its names' control characters escaped (JSON has none raw).
    void Result(std::string_view text) { Print(stdout, Printable(text)); }
    // Standard error, and the log: notices the user should see.
    void Notice(std::string_view text);
    void Warning(std::string_view text);
    // Each of the update layer's notices as a warning, in the command line's words.
    void Notices(const std::vector<UpdateNotice>& notices);

    // Notes that the flash of a device is about to be changed, so that a failure the tool did not
    // foresee (an internal error) is never reported as "nothing was done"; the device, or ""
    // while no flash was touched (several, comma-separated, for an update of several bridges).
    void NoteFlashWork(const std::string& device);
    [[nodiscard]] std::string FlashWorkDevice() const;

  private:
    friend class LiveLines;
    struct LogState;
    void WriteLocked(std::FILE* stream, std::string_view text);

    const Options& options_;
    std::shared_ptr<LogState> log_;
    BusStop busStop_; // before the devices, whose opens wait on it
    std::unique_ptr<SystemDevices> devices_ = std::make_unique<SystemDevices>();
    DeviceMaker makeDevices_;
    std::unique_ptr<DeviceAccess> given_;
    std::shared_ptr<TraceFile> trace_; // --trace: the run's outcome is written at its end
    ToolConfig config_;
    StateLocations state_;
    std::atomic<bool> flashChanged_{false};
    // errno of the first failed write of a result to standard output, 0 while none failed.
    std::atomic<int> stdoutError_{0};
    mutable std::mutex workMutex_;
    std::string flashWorkDevice_;
    std::set<std::string> said_; // the notices warned of so far, under workMutex_
    // Every Print holds it, so a line is never cut by another thread's or by the live lines.
    std::mutex printMutex_;
    LiveLines* live_ = nullptr; // under printMutex_
};

// Lines kept at the bottom of the terminal on standard error while work goes on, one per key (a
// bridge being written), each redrawn in place. While any are shown, every Print of the session
// to a terminal goes above them, so results and notices scroll and the lines stay last. One at a
// time per session; any thread.
class LiveLines {
  public:
    explicit LiveLines(Session& session);
    ~LiveLines(); // erases the lines
    LiveLines(const LiveLines&) = delete;
    LiveLines& operator=(const LiveLines&) = delete;

    // Adds the key's line at the bottom, or replaces its text where it stands.
    void Set(const std::string& key, const std::string& text);
    void Remove(const std::string& key);

    // With the printing lock held (Print's business).
    void EraseLocked();
    void DrawLocked();

  private:
    Session& session_;
    std::vector<std::pair<std::string, std::string>> lines_;
    size_t drawn_ = 0; // lines on the screen now
};

} // namespace vtx::cli
