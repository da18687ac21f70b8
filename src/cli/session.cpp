// Console routing, the log, and result and failure printing for the command line.
#include "cli/session.hpp"

#include "base/utc.hpp"
#include "cli/words.hpp"
#include "update/state.hpp"

#include "base/files.hpp"
#include "base/try.hpp"
#include "base/unique_fd.hpp"
#include "protocol/ack.hpp"
#include "protocol/console.hpp"
#include "trace/trace.hpp"
#include "update/notices.hpp"

#include "update/json_text.hpp"
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#ifndef VTX_VERSION
#define VTX_VERSION "0.0.0"
#endif

namespace vtx::cli {
namespace {

// Writes and flushes; false when the write failed.
bool WriteText(std::FILE* stream, std::string_view text) {
    errno = 0;
    const bool written =
        std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
    std::clearerr(stream);
    return written;
}

int TerminalColumns() {
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
    return 80;
}

std::string Timestamp() {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    std::tm local{};
    ::localtime_r(&now.tv_sec, &local);
    char text[40];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ".%03ld ", static_cast<long>(now.tv_usec / 1000));
    return text;
}

} // namespace

struct Session::LogState {
    std::mutex mutex;
    std::FILE* file = nullptr;
    std::string path;
    bool atLineStart = true;
    bool verbose = false;
    bool failed = false; // a write failed and was said; nothing more is written

    // Console text arrives in pieces that need not end a line; each line gets one timestamp.
    // The lines of a labelled thread (one bridge of several updated at once) are kept apart
    // until they end, and written whole with the label in front, so the lines of bridges that
    // run at once never run into each other.
    void Write(std::string_view text) {
        std::scoped_lock lock(mutex);
        const std::string& label = CurrentConsoleLabel();
        if (label.empty()) {
            if (verbose) {
                (void)WriteText(stderr, text);
            }
            Append(text);
            return;
        }
        std::string& partial = partials[label];
        partial += text;
        for (size_t end = partial.find('\n'); end != std::string::npos; end = partial.find('\n')) {
            WholeLine(label + ": " + partial.substr(0, end + 1));
            partial.erase(0, end + 1);
        }
    }
    // The labelled lines that did not end, at the end of the run.
    void Flush() {
        std::scoped_lock lock(mutex);
        for (auto& [label, partial] : partials) {
            if (!partial.empty()) {
                WholeLine(label + ": " + partial + "\n");
            }
        }
        partials.clear();
    }
    // A line of the tool's own (not the console's), in the log only.
    void Line(std::string_view text) {
        std::scoped_lock lock(mutex);
        if (!atLineStart) {
            Append("\n");
        }
        Append(std::string(text) + "\n");
    }

  private:
    std::map<std::string, std::string> partials; // by label

    void WholeLine(const std::string& line) {
        if (verbose) {
            (void)WriteText(stderr, (atLineStart ? "" : "\n") + line);
        }
        if (!atLineStart) {
            Append("\n");
        }
        Append(line);
    }
    void Append(std::string_view text) {
        if (file == nullptr || failed) {
            return;
        }
        std::string out;
        for (char c : text) {
            if (atLineStart) {
                out += Timestamp();
                atLineStart = false;
            }
            out += c;
            atLineStart = c == '\n';
        }
        errno = 0;
        if (std::fwrite(out.data(), 1, out.size(), file) != out.size() || std::fflush(file) != 0) {
            // A full file system: the run goes on, and the user learns that the log is short.
            failed = true;
            const int errnum = errno != 0 ? errno : EIO;
            (void)WriteText(stderr, "vtxflash: warning: the log " + path +
                                        " could not be written: " + std::strerror(errnum) +
                                        "; it ends here, the run goes on\n");
        }
        std::clearerr(file);
    }
};

namespace {

// The log file, opened for appending without following a link that another user made (root
// writing through a link in /tmp would append to any file), and never a FIFO or device that
// could block the run: only a regular file. Or the error that says why not, and what to do.
std::expected<std::FILE*, Error> OpenLog(const std::string& path) {
    const auto refused = [](std::string message) {
        return std::unexpected(Error{ErrorKind::File, 0, std::move(message)});
    };
    struct stat link {};
    int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW;
    if (::lstat(path.c_str(), &link) == 0) {
        if (S_ISLNK(link.st_mode) && link.st_uid == ::geteuid()) {
            flags &= ~O_NOFOLLOW; // the user's own link
        } else if (!S_ISLNK(link.st_mode) && !S_ISREG(link.st_mode)) {
            return refused(
                "cannot use " + path +
                " as the log: it is not a regular file (a FIFO or a device would block or "
                "swallow the run's log); choose a file");
        }
    }
    UniqueFd fd(::open(path.c_str(), flags, 0600));
    if (!fd) {
        return refused("cannot open the log " + path + ": " +
                       (errno == ELOOP ? std::string("it is a link another user made")
                                       : std::string(std::strerror(errno))) +
                       "; choose a path you may write to");
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return refused("cannot use " + path +
                       " as the log: it is not a regular file; choose a file");
    }
    (void)::fcntl(fd.Get(), F_SETFL, O_WRONLY | O_APPEND);
    std::FILE* file = ::fdopen(fd.Get(), "a");
    if (file == nullptr) {
        return refused("cannot open the log " + path + ": " + std::strerror(errno));
    }
    (void)fd.Release();
    return file;
}

} // namespace

ExitCode ExitCodeFor(const Error& error) {
    return error.kind == ErrorKind::NoBridge ? kExitNoBridge : kExitFailedUnchanged;
}

Failure FailureFor(const Error& error) {
    return Failure{ExitCodeFor(error), Words(error), ""};
}

int Session::FailUsage(const Error& error) {
    return Fail(Failure{kExitUsage, Words(error), ""});
}

void Session::WriteLocked(std::FILE* stream, std::string_view text) {
    // A reader that went away (EPIPE) is not a failure of the run: an update must go on.
    if (!WriteText(stream, text) && stream == stdout && errno != EPIPE) {
        int expected = 0;
        (void)stdoutError_.compare_exchange_strong(expected, errno != 0 ? errno : EIO);
    }
}

void Session::Print(std::FILE* stream, std::string_view text) {
    std::scoped_lock lock(printMutex_);
    const bool around = live_ != nullptr && ::isatty(::fileno(stream)) != 0;
    if (around) {
        live_->EraseLocked();
    }
    WriteLocked(stream, text);
    if (around) {
        live_->DrawLocked();
    }
}

LiveLines::LiveLines(Session& session) : session_(session) {
    std::scoped_lock lock(session_.printMutex_);
    session_.live_ = this;
}

LiveLines::~LiveLines() {
    std::scoped_lock lock(session_.printMutex_);
    EraseLocked();
    session_.live_ = nullptr;
}

void LiveLines::Set(const std::string& key, const std::string& text) {
    std::scoped_lock lock(session_.printMutex_);
    const auto line = std::ranges::find(lines_, key, &std::pair<std::string, std::string>::first);
    // A line names a device: its control characters are escaped, the lines' own codes are not.
    if (line == lines_.end()) {
        lines_.emplace_back(key, Printable(text));
    } else {
        line->second = Printable(text);
    }
    EraseLocked();
    DrawLocked();
}

void LiveLines::Remove(const std::string& key) {
    std::scoped_lock lock(session_.printMutex_);
    EraseLocked();
    std::erase_if(lines_, [&](const auto& line) { return line.first == key; });
    DrawLocked();
}

void LiveLines::EraseLocked() {
    if (drawn_ > 0) {
        // Up to the first line, and everything below it cleared.
        session_.WriteLocked(stderr, fmt::format("\r\x1b[{}A\x1b[J", drawn_));
        drawn_ = 0;
    }
}

void LiveLines::DrawLocked() {
    // A line that wrapped would leave its tail behind at the next erase.
    const auto room = static_cast<size_t>(std::max(TerminalColumns() - 1, 1));
    std::string text;
    for (const auto& [key, line] : lines_) {
        text += line.substr(0, room) + "\n";
    }
    session_.WriteLocked(stderr, text);
    drawn_ = lines_.size();
}

void Session::Notice(std::string_view text) {
    Log(text);
    if (!options_.quiet) {
        Print(stderr, Printable(text) + "\n");
    }
}

void Session::Warning(std::string_view text) {
    Log("warning: " + std::string(text));
    Print(stderr, "vtxflash: warning: " + Printable(text) + "\n");
}

void Session::Notices(const std::vector<UpdateNotice>& notices) {
    for (const auto& notice : notices) {
        // A notice the plan told before the question and the outcome carries again is said once.
        std::string words = Words(notice);
        {
            std::scoped_lock lock(workMutex_);
            if (!said_.insert(words).second) {
                continue;
            }
        }
        Warning(words);
    }
}

Session::Session(const Options& options, ToolConfig config, StateLocations state,
                 DeviceMaker devices)
    : options_(options), log_(std::make_shared<LogState>()), makeDevices_(std::move(devices)),
      config_(std::move(config)), state_(std::move(state)) {}

namespace {

// A log or trace that is a file the command reads (its image, the backup it writes back, the
// device, a trace it bundles) would be written into while it is read: a log through an image
// once wrote its lines into a bridge's flash. Refused before anything is opened for writing.
std::expected<void, Error> OutputsApart(const Options& options) {
    std::vector<std::string> inputs = options.positionals;
    inputs.insert(inputs.end(), {options.image, options.device});
    inputs.insert(inputs.end(), options.devices.begin(), options.devices.end());
    inputs.insert(inputs.end(), options.report.traceFiles.begin(), options.report.traceFiles.end());
    for (const auto& [flag, output] :
         {std::pair{"--log", &options.logPath}, {"--trace", &options.tracePath}}) {
        for (const auto& input : inputs) {
            if (!output->empty() && !input.empty() && SameFile(*output, input)) {
                return std::unexpected(
                    Error{.kind = ErrorKind::Usage,
                          .message = std::string(flag) + " " + *output + " is " + input +
                                     ", which this command reads; name another file for it; "
                                     "nothing was done"});
            }
        }
    }
    return {};
}

} // namespace

std::expected<void, Error> Session::Begin(const std::vector<std::string>& commandLine) {
    VTX_TRY_VOID(OutputsApart(options_));
    log_->verbose = options_.verbose;
    if (!options_.logPath.empty()) {
        log_->path = options_.logPath;
        log_->file = VTX_TRY(OpenLog(options_.logPath));
    }
    std::string line = "vtxflash";
    for (size_t i = 1; i < commandLine.size(); ++i) {
        line += " " + commandLine[i];
    }
    // An option given overrides the configuration.
    ChannelOptions channel{.answerWaitMs = options_.answerWaitMs.value_or(
                               config_.answerWaitMs.value_or(kDefaultAnswerWaitMs)),
                           .answerMargin = options_.answerMargin.value_or(
                               config_.answerMargin.value_or(kDefaultAnswerMargin)),
                           .wrap = nullptr,
                           .stopFd = busStop_.Fd()};
    if (!options_.tracePath.empty()) {
        // Before anything is sent: a trace that cannot be made fails the run with nothing done.
        trace_ = VTX_TRY(
            TraceFile::Create(options_.tracePath, {std::string("vtxflash ") + VTX_VERSION,
                                                   "command: " + line, "started: " + UtcNow()}));
        channel.wrap = TraceInto(trace_);
    }
    if (makeDevices_) {
        given_ = makeDevices_(channel);
    }
    devices_ = std::make_unique<SystemDevices>(std::move(channel));
    SetConsoleSink([log = log_](std::string_view text) { log->Write(text); });
    SetNoticeSink([this](std::string_view text) { Warning(text); });
    Log("start: " + line);
    return {};
}

Session::~Session() {
    SetNoticeSink({});
    SetConsoleSink({});
    log_->Flush();
    if (log_->file != nullptr) {
        std::fclose(log_->file);
    }
}

void Session::Log(std::string_view text) {
    log_->Line(Printable(text));
}

int Session::Finish(int exitCode) {
    log_->Flush();
    if (const int errnum = stdoutError_.load(); errnum != 0 && exitCode == kExitSuccess) {
        const std::string text = "the result could not be written to standard output: " +
                                 std::string(std::strerror(errnum));
        if (flashChanged_) {
            Log("error: " + text);
            Print(stderr, "vtxflash: " + text +
                              "; the update itself finished ('vtxflash history' "
                              "shows it)\n");
        } else {
            Log("error: " + text);
            Print(stderr, "vtxflash: " + text + "; write it where there is room\n");
            exitCode = kExitFailedUnchanged;
        }
    }
    Log("exit " + std::to_string(exitCode));
    if (trace_) {
        trace_->Comment("outcome: exit " + std::to_string(exitCode) + " at " + UtcNow());
    }
    return exitCode;
}

int Session::Fail(const Failure& failure) {
    std::string text = failure.message;
    if (!failure.flashState.empty()) {
        text += "\n" + failure.flashState;
    }
    Log("error: " + text);
    Print(stderr, "vtxflash: " + Printable(text) + "\n");
    if (options_.json) {
        nlohmann::json json{{"error", failure.message},
                            {"exit_code", static_cast<int>(failure.code)}};
        if (!options_.device.empty()) {
            json["device"] = options_.device;
        }
        if (!failure.flashState.empty()) {
            json["flash_state"] = failure.flashState;
        }
        json.update(failure.details);
        Result(DumpJson(json) + "\n");
    }
    return Finish(failure.code);
}

void Session::NoteFlashWork(const std::string& device) {
    std::scoped_lock lock(workMutex_);
    flashWorkDevice_ = device;
}

std::string Session::FlashWorkDevice() const {
    std::scoped_lock lock(workMutex_);
    return flashWorkDevice_;
}

} // namespace vtx::cli
