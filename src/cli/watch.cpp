// vtxflash watch: the login of the window on the command line. Each arrival and removal is shown
// with the device list after it, until a stop signal.
#include "base/try.hpp"
#include "cli/commands.hpp"
#include "cli/exit_codes.hpp"
#include "cli/session.hpp"

#include "base/files.hpp"
#include "base/unique_fd.hpp"
#include "cli/fleet.hpp"
#include "cli/progress_display.hpp"
#include "discovery/discovery.hpp"
#include "discovery/login.hpp"
#include "discovery/udisks.hpp"
#include "update/bridge_match.hpp"
#include "update/device.hpp"
#include "update/engine.hpp"
#include "update/image.hpp"

#include "update/json_text.hpp"
#include <array>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>

#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

namespace vtx::cli {
namespace {

// A password as read: on the stack, wiped when it goes.
struct PasswordText {
    std::array<char, 256> bytes{};
    size_t length = 0;
    ~PasswordText() { ::explicit_bzero(bytes.data(), bytes.size()); }
    [[nodiscard]] std::string_view View() const { return {bytes.data(), length}; }
};

// Reads one line; false at once when nothing at all could be read.
bool ReadLine(int fd, PasswordText& out) {
    char c = 0;
    ssize_t n = 0;
    bool any = false;
    while ((n = RetryOnEintr([&] { return ::read(fd, &c, 1); })) == 1) {
        any = true;
        if (c == '\n') {
            break;
        }
        if (out.length < out.bytes.size()) {
            out.bytes[out.length++] = c;
        }
    }
    ::explicit_bzero(&c, sizeof c);
    if (out.length > 0 && out.bytes[out.length - 1] == '\r') {
        --out.length;
    }
    return any;
}

// Asks on the terminal with echo off; the terminal's settings come back whatever happens.
bool AskPassword(PasswordText& out) {
    UniqueFd tty(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY));
    if (!tty) {
        return false;
    }
    termios before{};
    const bool terminal = ::tcgetattr(tty.Get(), &before) == 0;
    if (terminal) {
        termios quiet = before;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        (void)::tcsetattr(tty.Get(), TCSAFLUSH, &quiet);
    }
    static constexpr char kPrompt[] = "Password for sudo (read access to the disks): ";
    (void)!::write(tty.Get(), kPrompt, sizeof kPrompt - 1);
    const bool read = ReadLine(tty.Get(), out);
    (void)!::write(tty.Get(), "\n", 1);
    if (terminal) {
        (void)::tcsetattr(tty.Get(), TCSAFLUSH, &before);
    }
    return read;
}

// Stop signals arrive as readable data on a descriptor, beside the watches; the mask before is
// restored when the loop ends.
class StopSignals {
  public:
    StopSignals() {
        sigemptyset(&set_);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            sigaddset(&set_, signal);
        }
        ::pthread_sigmask(SIG_BLOCK, &set_, &before_);
        fd_.Reset(::signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
    }
    ~StopSignals() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
    [[nodiscard]] int Fd() const { return fd_.Get(); }

  private:
    sigset_t set_{};
    sigset_t before_{};
    UniqueFd fd_;
};

void Show(const Options& options, const DiskLogin::Handled& handled, const DeviceList& list) {
    const bool appeared = handled.notice.kind == DiskNotice::Kind::Appeared;
    const Arrival& arrival = handled.arrival;
    const bool listed = appeared && arrival.bridge && arrival.added == DeviceList::Added::Yes;
    if (options.json) {
        nlohmann::json event{{"event", appeared ? "appeared" : "disappeared"},
                             {"name", handled.notice.name},
                             {"node", handled.notice.node},
                             {"list", list.Paths()}};
        if (appeared) {
            event["bridge"] = arrival.bridge;
            event["listed"] = listed;
            event["grant"] = GrantToken(arrival.grant.kind);
            if (!arrival.grant.Ok()) {
                event["grant_error"] = arrival.grant.reason;
            }
        } else {
            event["removed"] = handled.removed;
        }
        PrintResult(DumpJson(event) + "\n");
        return;
    }
    std::string what;
    if (!appeared) {
        what = handled.removed ? "taken out of the list" : "was not listed";
    } else if (arrival.path.empty()) {
        what = "skipped (name too long)";
    } else if (!arrival.bridge && !arrival.grant.Ok()) {
        what = "not identified, the read-access grant failed: " + arrival.grant.reason;
    } else if (!arrival.bridge) {
        what = "no bridge";
    } else {
        what = listed ? "bridge, listed" : "bridge, not listed (the list is full)";
    }
    std::string paths;
    for (const auto& path : list.Paths()) {
        paths += " " + path;
    }
    PrintResult(fmt::format("{} {} ({}): {}\nlist:{}\n", appeared ? "appeared" : "disappeared",
                            handled.notice.name, handled.notice.node, what,
                            paths.empty() ? " (empty)" : paths));
}

// A stage as a JSON token: "backing-up", "writing", ...
std::string StageToken(Stage stage) {
    std::string token = StageName(stage);
    for (char& c : token) {
        c = c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return token;
}

// Whether the disk behind node went away (unplugged, a loop device detached or its backing gone):
// the node is gone, its size is zero, or it cannot be opened or read any more.
bool DiskGone(const std::string& node) {
    struct stat info {};
    if (::stat(node.c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) {
        return true;
    }
    std::ifstream size("/sys/dev/block/" + std::to_string(major(info.st_rdev)) + ":" +
                       std::to_string(minor(info.st_rdev)) + "/size");
    uint64_t sectors = 0;
    if (!(size >> sectors) || sectors == 0) {
        return true;
    }
    UniqueFd fd(::open(node.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return errno != EACCES && errno != EPERM && errno != EBUSY;
    }
    std::array<char, 512> sector{};
    return ::pread(fd.Get(), sector.data(), sector.size(), 0) !=
           static_cast<ssize_t>(sector.size());
}

// Station mode: every bridge that arrives is updated to the image on a worker of its own, while
// the watch goes on. Each worker honours the shared stop after its current whole sector.
class Station {
  public:
    Station(const Options& options, UpdateRequest base)
        : options_(options), base_(std::move(base)) {
        // On a terminal, a live line per bridge being written; its stage lines then go only to
        // a standard output that is not the terminal (a log), where they are the record.
        if (DisplayMode(options.json, options.quiet) == ProgressDisplay::Mode::Bar) {
            live_.emplace();
            stageLines_ = ::isatty(STDOUT_FILENO) == 0;
        }
    }
    ~Station() { StopAll(); }
    Station(const Station&) = delete;
    Station& operator=(const Station&) = delete;

    // Starts the update of device unless one is running for it.
    void Arrived(const std::string& device) {
        std::scoped_lock lock(mutex_);
        if (running_.contains(device)) {
            return;
        }
        running_.insert(device);
        workers_.emplace_back([this, device] { Update(device); });
    }
    // Asks every running update to stop after its current sector and waits for them.
    void StopAll() {
        stop_.request_stop();
        std::list<std::jthread> workers;
        {
            std::scoped_lock lock(mutex_);
            workers.swap(workers_);
        }
        workers.clear(); // joins
    }
    [[nodiscard]] int ExitCode() const {
        std::scoped_lock lock(mutex_);
        std::vector<int> codes;
        for (const auto& [bridge, last] : bridges_) {
            codes.push_back(last.code);
        }
        return FleetExitCode(codes);
    }
    [[nodiscard]] std::string Counts() const {
        std::scoped_lock lock(mutex_);
        return CountsLocked();
    }

  private:
    // With mutex_ held.
    [[nodiscard]] std::string CountsLocked() const {
        std::array<unsigned, 3> counted{};
        for (const auto& [bridge, last] : bridges_) {
            ++counted[static_cast<size_t>(last.counted)];
        }
        return fmt::format("bridges updated {}, unchanged {}, failed {}", counted[0], counted[1],
                           counted[2]);
    }

    void Event(const std::string& device, const std::string& text, nlohmann::json json) {
        if (options_.json) {
            json["device"] = device;
            PrintResult(DumpJson(json) + "\n");
        } else {
            // Lines of the engine that name the device already are not named twice.
            PrintResult((text.starts_with(device + ":") ? text : device + ": " + text) + "\n");
        }
    }

    // What the station hears of one bridge's run: its notes as events, its stop request.
    class Shell final : public RunShell {
      public:
        Shell(Station& station, std::string device)
            : station_(station), device_(std::move(device)) {}
        void Prepared(size_t /*member*/, const UpdatePlan& plan) override {
            for (const auto& other : plan.otherBridges) {
                const std::string notice = OtherBridgeNotice(device_, other);
                station_.Event(device_, "note: " + notice,
                               {{"event", "other-bridge-record"},
                                {"backup", other.backup},
                                {"notice", notice}});
            }
            if (plan.earlierUnfinished) {
                station_.Event(device_,
                               "warning: " + UnfinishedWarning(device_, *plan.earlierUnfinished,
                                                               plan.earlierUnchecked),
                               {{"event", "unfinished-earlier-update"},
                                {"restore_backup", plan.earlierUnfinished->restoreBackup}});
            }
            Notices(plan.notices);
        }
        std::stop_token BeginChanges(const std::vector<std::string>& /*devices*/) override {
            return station_.stop_.get_token();
        }
        // Each stage as it starts, and every quarter of the way: enough to see a bridge move on
        // a station's log without a line per sector.
        void Progress(size_t /*member*/, Stage stage, double percent) override {
            if (stage == Stage::Erasing || stage == Stage::Verifying) {
                // One step per sector: erased, written, then read back.
                stage = Stage::Writing;
            }
            if (station_.live_) {
                Draw(stage, percent);
                if (!station_.stageLines_) {
                    return;
                }
            }
            const int quarter = static_cast<int>(percent / 25.0);
            if (stage == stage_ && quarter <= quarter_) {
                return;
            }
            stage_ = stage;
            quarter_ = quarter;
            const int whole = static_cast<int>(percent);
            station_.Event(
                device_, fmt::format("{} {}%", StageName(stage), whole),
                {{"event", "progress"}, {"stage", StageToken(stage)}, {"percent", whole}});
        }
        void Notices(const std::vector<UpdateNotice>& notices) {
            for (const auto& notice : notices) {
                const std::string words = CommandLineWords(notice);
                station_.Event(device_, "warning: " + words,
                               {{"event", "notice"}, {"notice", words}});
            }
        }

      private:
        // The bridge's live line.
        void Draw(Stage stage, double percent) {
            const auto left = rate_.Seconds(percent);
            const bool newStage = stage != drawnStage_;
            drawnStage_ = stage;
            if (pace_.Due(newStage, percent)) {
                station_.live_->Set(device_,
                                    BridgeBarLine(device_, StageName(stage), percent, left));
            }
        }

        Station& station_;
        std::string device_;
        std::optional<Stage> stage_;
        int quarter_ = -1;
        std::optional<Stage> drawnStage_;
        RedrawPace pace_;
        TimeLeft rate_;
    };

    void Update(const std::string& device) {
        const std::string crc = base_.loaded ? base_.loaded->crc32 : "";
        Event(device, "updating to " + base_.image + " (CRC-32 " + crc + ") ...",
              {{"event", "update-started"}, {"image_crc32", crc}});
        UpdateRequest request = base_;
        request.device = device;
        // A bridge is counted once, by what names it (its serial or WWN), whatever node or port
        // it came back at; a loop device has neither and counts by its node.
        const DiskTags tags = SystemDevices().Tags(device);
        const std::string bridge = !tags.serial.empty() ? "serial " + tags.serial
                                   : !tags.wwn.empty()  ? "wwn " + tags.wwn
                                                        : "node " + device;
        int code = kExitSuccess;
        std::string text;
        nlohmann::json json{{"event", "update-ended"}};
        Shell shell(*this, device);
        // The lease is gone when RunUpdates returns: before the bridge is called done.
        const RunResult result = RunUpdates(SystemDevices(), {request}, shell).front();
        if (result.report) {
            shell.Notices(result.report->notices);
        }
        if (!result.report) {
            const Error error = result.error.value_or(Error{ErrorKind::Internal, 0, "not run"});
            code = ExitCodeOf(result);
            text = "failed: " + error.message;
            json["outcome"] = result.OutcomeToken();
            json["error"] = error.message;
        } else if (result.report->outcome == Outcome::Unchanged &&
                   result.report->completed.empty()) {
            text = "already holds the image (version " + result.report->versionBefore +
                   "); nothing was written. Remove the bridge.";
            json["outcome"] = "unchanged";
            json["version_after"] = result.report->versionBefore;
        } else {
            const UpdateReport& report = *result.report;
            code = ExitCodeOf(result);
            json.update(OutcomeJsonOf(report));
            if (!report.completed.empty() || report.outcome != Outcome::Unchanged) {
                // Standard output that fails later does not make this run "nothing changed".
                CurrentSession().FlashChanged();
            }
            text = report.Headline();
            if (code == kExitSuccess) {
                text += " Remove the bridge.";
            } else if (const std::string state = report.FlashState(); !state.empty()) {
                if (DiskGone(device)) {
                    // Advice to keep the power on is no use for a bridge that is gone.
                    json["gone"] = true;
                    text += "\nThe disk disappeared during the update (unplugged?).\n" + state +
                            "\nPlug the bridge back in: the station updates it again (only the "
                            "sectors that differ are written)." +
                            (report.restoreBackup.empty()
                                 ? std::string()
                                 : " Or restore the backup from before the update, at the node "
                                   "it comes back at (here " +
                                       device + "):\n  vtxflash restore " + ShellQuote(device) +
                                       " " + ShellQuote(report.restoreBackup));
                } else {
                    text += "\n" + state + "\n" + report.RestoreAdvice();
                }
            }
        }
        if (live_) {
            live_->Remove(device);
        }
        std::string counts;
        {
            std::scoped_lock lock(mutex_);
            const std::string outcome = json.value("outcome", "");
            // The bridge's last run decides what it counts as.
            bridges_[bridge] = {code, code != kExitSuccess     ? Counted::Failed
                                      : outcome == "unchanged" ? Counted::Unchanged
                                                               : Counted::Updated};
            running_.erase(device);
            counts = CountsLocked();
        }
        json["exit_code"] = code;
        json["counts"] = counts;
        // The counts on a line of their own: the restore command above stays whole to paste.
        Event(device, text + "\n" + device + ": " + counts, json);
    }

    const Options& options_;
    const UpdateRequest base_;
    mutable std::mutex mutex_;
    std::set<std::string> running_;
    enum class Counted : uint8_t { Updated, Unchanged, Failed };
    struct LastRun {
        int code = kExitSuccess;
        Counted counted = Counted::Updated;
    };
    std::map<std::string, LastRun> bridges_; // by what names the bridge
    std::stop_source stop_;
    std::optional<LiveLines> live_;   // on a terminal
    bool stageLines_ = true;          // "DEVICE: Stage N%" lines on standard output
    std::list<std::jthread> workers_; // last: they end first
};

} // namespace

int RunWatch(const Options& options) {
    Session& session = CurrentSession();
    DiskLogin login(gDevlist);
    {
        PasswordText password;
        // Without a password on standard input, a user whose disks udisks2 can open is asked
        // nothing: polkit decides at each open, through the desktop's agent.
        if (AccessGrant::Needed() && !options.passwordStdin && UdisksAnswers()) {
            login.Grant().UseUdisks();
            PrintNotice("Disks open through udisks2 (polkit decides); no password is taken and no "
                        "access is granted on any node.");
        } else if (AccessGrant::Needed()) {
            const bool read =
                options.passwordStdin ? ReadLine(STDIN_FILENO, password) : AskPassword(password);
            if (!read) {
                return session.Fail(
                    Failure{kExitUsage,
                            options.passwordStdin
                                ? "no password on standard input"
                                : "the disks need a grant through sudo and there is no terminal "
                                  "to ask the password on; give it with --password-stdin, or run "
                                  "as root",
                            ""});
            }
        }
        auto watch = login.Login(password.View());
        if (!watch) {
            return session.Fail(FailureFor(watch.error()));
        }
    }
    StopSignals stop;
    login.Grant().SetStopDescriptor(stop.Fd());
    login.Grant().SetTimeout(options.grantTimeout);
    DiskWatch& watch = *login.Watches().front();
    // Made after the signals are blocked: its workers inherit the mask, so a stop signal reaches
    // the loop below and every update stops after its current sector.
    std::optional<Station> station;
    if (!options.image.empty()) {
        // The image is read once: every bridge gets these bytes, whatever happens to the file
        // during the run.
        UpdateRequest request = UpdateRequestFor(options);
        auto image = LoadImage(request.image, request.region, request.oversize);
        if (!image) {
            return session.Fail(FailureFor(image.error()));
        }
        request.loaded = std::make_shared<const Image>(std::move(*image));
        PrintNotice("Station: every bridge that arrives gets " + request.image + " (" +
                    std::to_string(request.loaded->bytes.size()) + " bytes, CRC-32 " +
                    request.loaded->crc32 + "), as read now.");
        station.emplace(options, std::move(request));
    }
    for (;;) {
        std::array<pollfd, 2> fds{{{watch.Fd(), POLLIN, 0}, {stop.Fd(), POLLIN, 0}}};
        if (RetryOnEintr([&] { return ::poll(fds.data(), fds.size(), -1); }) < 0) {
            return session.Fail(Failure{kExitFailedUnchanged,
                                        "waiting for disks failed: " + std::string(strerror(errno)),
                                        ""});
        }
        if ((fds[1].revents & POLLIN) != 0) {
            signalfd_siginfo taken{}; // taken, so it does not strike when the mask comes back
            (void)!::read(stop.Fd(), &taken, sizeof taken);
            break;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            for (const auto& handled : login.Dispatch(watch)) {
                Show(options, handled, gDevlist);
                const Arrival& arrival = handled.arrival;
                if (station && handled.notice.kind == DiskNotice::Kind::Appeared &&
                    arrival.bridge) {
                    station->Arrived(arrival.path);
                }
            }
        }
    }
    if (!station) {
        return session.Finish(kExitSuccess);
    }
    PrintNotice("Stopping: every running update ends after its current sector ...");
    station->StopAll();
    const std::string counts = station->Counts();
    if (options.json) {
        PrintResult(DumpJson(nlohmann::json{{"event", "stopped"}, {"counts", counts}}) + "\n");
    } else {
        PrintResult("stopped: " + counts + "\n");
    }
    return session.Finish(station->ExitCode());
}

} // namespace vtx::cli
