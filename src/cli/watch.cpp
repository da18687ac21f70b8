// vtxflash watch: the login of the window on the command line. Each arrival and removal is shown
// with the device list after it, until a stop signal.
#include "base/try.hpp"
#include "cli/commands.hpp"
#include "cli/exit_codes.hpp"
#include "cli/session.hpp"

#include "base/files.hpp"
#include "base/unique_fd.hpp"
#include "cli/progress_display.hpp"
#include "cli/station.hpp"
#include "cli/update_common.hpp"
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

void Show(Session& session, const DiskLogin::Handled& handled, const DeviceList& list) {
    const Options& options = session.Opts();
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
        session.Result(DumpJson(event) + "\n");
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
    session.Result(fmt::format("{} {} ({}): {}\nlist:{}\n", appeared ? "appeared" : "disappeared",
                               handled.notice.name, handled.notice.node, what,
                               paths.empty() ? " (empty)" : paths));
}

// The question about the bridges attached at the start, asked on the terminal while the station
// goes on: its answer is read when the terminal has a whole line, between the watch's notices.
class StartQuestion {
  public:
    StartQuestion(std::vector<std::string> devices, const std::string& question)
        : devices_(std::move(devices)),
          tty_(::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) {
        if (tty_) {
            const std::string prompt = question + " [y/N] ";
            (void)!::write(tty_.Get(), prompt.data(), prompt.size());
        }
    }
    [[nodiscard]] bool Asked() const { return static_cast<bool>(tty_); }
    [[nodiscard]] int Fd() const { return tty_.Get(); }
    [[nodiscard]] const std::vector<std::string>& Devices() const { return devices_; }
    // The answer once a whole line came (an end of the terminal is a no); nothing while it waits.
    [[nodiscard]] std::optional<bool> Read() {
        std::array<char, 256> chunk{};
        for (;;) {
            const ssize_t got = ::read(tty_.Get(), chunk.data(), chunk.size());
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return std::nullopt;
            }
            if (got <= 0) {
                return false;
            }
            line_.append(chunk.data(), static_cast<size_t>(got));
            if (const auto end = line_.find('\n'); end != std::string::npos) {
                std::string answer = line_.substr(0, end);
                while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) {
                    answer.pop_back();
                }
                return answer == "y" || answer == "Y" || answer == "yes";
            }
        }
    }

  private:
    std::vector<std::string> devices_;
    UniqueFd tty_;
    std::string line_;
};

// Bridges already attached at the station's ports when it starts are not ones the operator just
// plugged in: they are updated only when the operator says so, once for all of them. The question
// waits on the terminal while the station goes on with the bridges that arrive meanwhile; without
// a terminal (and without --yes) they are skipped at once. Gives the question when one waits.
std::optional<StartQuestion> StartAttached(Session& session, Station& station,
                                           const std::vector<std::string>& attached) {
    const Options& options = session.Opts();
    std::string named;
    for (const auto& device : attached) {
        const std::string port = session.Devices().Tags(device).path;
        named += "\n  " + device + (port.empty() ? "" : " (" + port + ")");
    }
    const std::string what = std::to_string(attached.size()) +
                             (attached.size() == 1 ? " bridge is" : " bridges are") +
                             " already attached at the station's ports:" + named;
    if (options.yes) {
        for (const auto& device : attached) {
            station.Arrived(device);
        }
        return std::nullopt;
    }
    if (::isatty(STDIN_FILENO) != 0) {
        StartQuestion question(attached, what + "\nUpdate " +
                                             (attached.size() == 1 ? "it" : "them") +
                                             " now? (bridges plugged in meanwhile are updated)");
        if (question.Asked()) {
            return question;
        }
    }
    session.Notice(what + "\nThey are skipped: nobody is there to answer (give --yes to update "
                          "them); plug each in again to update it.");
    for (const auto& device : attached) {
        station.Skipped(device, "attached before the station started");
    }
    return std::nullopt;
}

// The operator's answer to the start question, for each bridge it asked about.
void Answered(Station& station, const StartQuestion& question, bool update,
              const std::string& why) {
    for (const auto& device : question.Devices()) {
        if (update) {
            station.Arrived(device);
        } else {
            station.Skipped(device, why);
        }
    }
}

} // namespace

int RunWatch(Session& session) {
    const Options& options = session.Opts();
    DeviceList listed; // the bridges this watch found
    DiskLogin login(listed);
    login.UseChannel(session.Devices().Options());
    {
        PasswordText password;
        // Without a password on standard input, a user whose disks udisks2 can open is asked
        // nothing: polkit decides at each open, through the desktop's agent.
        if (AccessGrant::Needed() && !options.watch.passwordStdin && UdisksAnswers()) {
            login.Grant().UseUdisks();
            session.Notice(
                "Disks open through udisks2 (polkit decides); no password is taken and no "
                "access is granted on any node.");
        } else if (AccessGrant::Needed()) {
            const bool read = options.watch.passwordStdin ? ReadLine(STDIN_FILENO, password)
                                                          : AskPassword(password);
            if (!read) {
                return session.Fail(
                    Failure{kExitUsage,
                            options.watch.passwordStdin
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
    // A call to udisksd that waits for polkit while the watch probes a disk ends at a stop signal.
    ChannelOptions probing = session.Devices().Options();
    probing.stopFd = stop.Fd();
    login.UseChannel(std::move(probing));
    login.Grant().SetTimeout(options.watch.grantTimeout);
    DiskWatch& watch = *login.Watches().front();
    // Made after the signals are blocked: its workers inherit the mask, so a stop signal reaches
    // the loop below and every update stops after its current sector.
    std::optional<Station> station;
    if (!options.image.empty()) {
        // The image is read once: every bridge gets these bytes, whatever happens to the file
        // during the run.
        UpdateRequest request = UpdateRequestFor(options, session.Config(), session.State());
        auto image = LoadImage(request.image, request.region, request.oversize);
        if (!image) {
            return session.Fail(FailureFor(image.error()));
        }
        // An image this machine may not write is refused before any bridge is waited for.
        if (auto allowed = CheckImageAllowed(request.images, request.image, image->bytes);
            !allowed) {
            return session.Fail(FailureFor(allowed.error()));
        }
        request.loaded = std::make_shared<const Image>(std::move(*image));
        session.Notice("Station: every bridge that arrives gets " + request.image + " (" +
                       std::to_string(request.loaded->bytes.size()) + " bytes, CRC-32 " +
                       request.loaded->crc32 + "), as read now.");
        std::optional<ProductionRecord> record;
        if (!options.reportPath.empty()) {
            auto opened = ProductionRecord::Open(options.reportPath);
            if (!opened) {
                return session.Fail(FailureFor(opened.error()));
            }
            record.emplace(std::move(*opened));
        }
        station.emplace(session, std::move(request), std::move(record));
    }
    if (station && !options.watch.ports.empty()) {
        // A station with ports sends nothing to any other disk, the system disk included; each
        // is told of once as outside the ports.
        login.OnlyProbe([&station](const DiskNotice& notice) {
            return !notice.node.empty() && station->Takes(notice.node);
        });
    }
    // The watch's first notices are the disks attached before it started.
    bool first = true;
    std::optional<StartQuestion> question; // about those, while it waits for its answer
    for (;;) {
        std::array<pollfd, 3> fds{{{watch.Fd(), POLLIN, 0},
                                   {stop.Fd(), POLLIN, 0},
                                   {question ? question->Fd() : -1, POLLIN, 0}}};
        if (RetryOnEintr([&] { return ::poll(fds.data(), fds.size(), -1); }) < 0) {
            return session.Fail(Failure{kExitFailedUnchanged,
                                        "waiting for disks failed: " + std::string(strerror(errno)),
                                        ""});
        }
        if ((fds[1].revents & POLLIN) != 0) {
            signalfd_siginfo taken{}; // taken, so it does not strike when the mask comes back
            (void)!::read(stop.Fd(), &taken, sizeof taken);
            session
                .StopWaits(); // the signal is taken: what still waits for udisksd ends all the same
            if (question) {
                Answered(*station, *question, false, "the station stopped before it was answered");
            }
            break;
        }
        if (question && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            if (const auto answer = question->Read()) {
                Answered(*station, *question, *answer, "attached before the station started");
                question.reset();
            }
        }
        if ((fds[0].revents & POLLIN) != 0) {
            std::vector<std::string> attached; // bridges at the ports when the station started
            for (const auto& handled : login.Dispatch(watch)) {
                if (!handled.probed) {
                    continue; // the station said so already
                }
                Show(session, handled, listed);
                const Arrival& arrival = handled.arrival;
                if (station && handled.notice.kind == DiskNotice::Kind::Appeared &&
                    arrival.bridge && station->Takes(arrival.path)) {
                    if (first) {
                        attached.push_back(arrival.path);
                    } else {
                        // Plugged in now: the operator's, whatever the start question waits for.
                        station->Arrived(arrival.path);
                    }
                }
            }
            if (first && station) {
                // The disks attached at the start are dealt with: a bridge plugged in from now on
                // is one that arrived, and is updated as such.
                session.Notice(options.watch.ports.empty()
                                   ? std::string("Station: ready; plug in a bridge.")
                                   : "Station: ready; plug in a bridge at its ports.");
            }
            first = false;
            if (!attached.empty()) {
                question = StartAttached(session, *station, attached);
            }
        }
    }
    if (!station) {
        return session.Finish(kExitSuccess);
    }
    session.Notice("Stopping: every running update ends after its current sector ...");
    station->StopAll();
    const std::string counts = station->Counts();
    if (options.json) {
        session.Result(DumpJson(nlohmann::json{{"event", "stopped"}, {"counts", counts}}) + "\n");
    } else {
        session.Result("stopped: " + counts + "\n");
    }
    return session.Finish(station->ExitCode());
}

} // namespace vtx::cli
