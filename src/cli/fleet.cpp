// update DEVICE... IMAGE and update --all IMAGE: every bridge prepared, one question, then every
// bridge updated at once, each on its own worker with its own lease and channel. A bridge that
// fails or is busy never stops the others; a stop signal stops each after its current sector.
#include "cli/fleet.hpp"
#include "cli/update_common.hpp"

#include "cli/bridge_journal.hpp"
#include "cli/critical_section.hpp"
#include "cli/progress_display.hpp"
#include "cli/words.hpp"

#include "base/files.hpp"
#include "base/try.hpp"
#include "discovery/discovery.hpp"
#include "firmware/firmware.hpp"
#include "protocol/status.hpp"
#include "update/bridge_match.hpp"
#include "update/device.hpp"
#include "update/engine.hpp"
#include "update/json_text.hpp"

#include <chrono>
#include <fmt/format.h>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <unistd.h>

namespace vtx::cli {
namespace {

// One progress line per bridge: redrawn in place on a terminal, "DEVICE: Status: N%" lines at
// every 5 % elsewhere, nothing with --json or --quiet. Called from every worker.
class FleetDisplay {
  public:
    // Lines stand in the order of devices, and the index given to Update and End is a position in
    // that list. No line is added or removed afterwards, so an index stays good and Draw can go
    // back over the same number of lines each time.
    FleetDisplay(Session& session, ProgressDisplay::Mode mode,
                 const std::vector<std::string>& devices)
        : session_(session), mode_(mode) {
        for (const auto& device : devices) {
            lines_.push_back({device, "waiting", 0.0});
        }
    }
    // Finish may already have been called by then: the first call leaves the mode Silent, so a
    // second one prints nothing.
    ~FleetDisplay() { Finish(); }
    FleetDisplay(const FleetDisplay&) = delete;
    FleetDisplay& operator=(const FleetDisplay&) = delete;

    // The lock covers the whole step from changing the line to printing it, so the lines of two
    // workers never mix and Draw sees no half-changed entry.
    void Update(size_t index, const std::string& stage, double percent) {
        std::scoped_lock lock(mutex_);
        Line& line = lines_[index];
        // Compared before the stage is overwritten below; afterwards the two would be equal each
        // time.
        const bool newStage = line.stage != stage;
        line.stage = stage;
        line.percent = percent;
        line.secondsLeft = line.rate.Seconds(percent);
        if (mode_ == ProgressDisplay::Mode::Lines) {
            // Every 5 % of the bridge's one percent (read, then erase, write and read back), as
            // the update of one bridge prints them.
            const int step = static_cast<int>(percent) / 5 * 5;
            // The fraction is cut first: 37.9 gives 37, then 37 / 5 * 5 gives 35. As printed
            // starts at -1, the step 0 is printed too, and a percent that falls back or stays
            // within its step prints nothing.
            if (step > line.printed) {
                line.printed = step;
                session_.Print(stderr, fmt::format("{}: Status: {}%\n", line.device, step));
            }
        } else if (mode_ == ProgressDisplay::Mode::Bar) {
            // One pace serves all bridges, since Draw repaints every line whichever bridge moved.
            if (pace_.Due(newStage, percent)) {
                Draw();
            }
        }
    }
    // The bridge's end, in place of its bar: "FAILED: why" stays on its line.
    void End(size_t index, const std::string& text) {
        std::scoped_lock lock(mutex_);
        Line& line = lines_[index];
        // From here on Draw shows this text instead of the bar, even if a later Update still
        // changes the stage or percent. An empty text would leave the bar in place.
        line.end = text;
        if (mode_ == ProgressDisplay::Mode::Lines) {
            session_.Print(stderr, fmt::format("{}: {}\n", line.device, text));
        } else if (mode_ == ProgressDisplay::Mode::Bar) {
            // Drawn without asking the pace, so that an end is shown at once and not with the next
            // redraw of another bridge.
            Draw();
        }
    }
    // The last Draw brings in updates the pace held back. If nothing was drawn yet, nothing is
    // drawn now. Afterwards the display is mute for good: Update and End still change their line
    // but print nothing, so other output can follow below.
    void Finish() {
        std::scoped_lock lock(mutex_);
        if (mode_ == ProgressDisplay::Mode::Bar && drawn_) {
            Draw();
        }
        drawn_ = false;
        mode_ = ProgressDisplay::Mode::Silent;
    }

  private:
    // What one bridge's line shows. The constructor gives the first three fields; the others start
    // from their defaults.
    struct Line {
        std::string device;
        std::string stage;
        double percent;
        // The highest 5 % step printed so far; -1 lets 0 % count as new.
        int printed = -1;
        TimeLeft rate;
        std::optional<double> secondsLeft;
        std::string end; // set once the bridge ended
    };
    // Expects the caller to hold mutex_. It must not take the lock itself, as a std::mutex locked
    // twice by one thread is undefined behaviour.
    void Draw() {
        std::string text;
        // The cursor goes up by as many lines as the last drawing left, "\x1b[3A" for three
        // bridges. The first drawing has nothing above it to overwrite. Each line then clears
        // itself with "\x1b[K", so a shorter text leaves no rest of a longer one.
        if (drawn_) {
            text += fmt::format("\x1b[{}A", lines_.size());
        }
        for (const auto& line : lines_) {
            // The device and the end name what came from outside: escaped, unlike the codes.
            if (!line.end.empty()) {
                text +=
                    fmt::format("\r\x1b[K{:<16} {}\n", Printable(line.device), Printable(line.end));
                continue;
            }
            text +=
                "\r\x1b[K" +
                Printable(BridgeBarLine(line.device, line.stage, line.percent, line.secondsLeft)) +
                "\n";
        }
        // The block goes out in one Print, cursor codes included; other output between its lines
        // would put the next step upwards in the wrong place.
        session_.Print(stderr, text);
        drawn_ = true;
    }

    Session& session_;
    // Guards the lines, the mode, drawn_ and the pace.
    std::mutex mutex_;
    ProgressDisplay::Mode mode_;
    std::vector<Line> lines_;
    // Whether a block of this display stands right above the cursor, which Draw relies on when it
    // moves up.
    bool drawn_ = false;
    RedrawPace pace_;
};

// A message with the device it is about in front, once.
std::string Named(const std::string& device, const std::string& message) {
    // "/dev/sdb" and "busy" give "/dev/sdb: busy"; a message that already begins with the device
    // is returned as it is.
    return message.starts_with(device) ? message : device + ": " + message;
}

// The update of several bridges: a line per bridge while they are read, one question for all,
// then a line per bridge that changes.
class FleetShell final : public RunShell {
  public:
    // base and devices are kept as references, so both must outlive the shell, and devices must
    // not be reordered: a member number is a position in it. options_ is declared before reading_
    // and so is set by the time the display's mode is worked out from it.
    FleetShell(Session& session, const UpdateRequest& base, const std::vector<std::string>& devices)
        : session_(session), options_(session.Opts()), base_(base), devices_(devices),
          reading_(std::make_unique<FleetDisplay>(
              session, DisplayMode(options_.json, options_.quiet), devices)) {}

    // Whether changing_ exists decides the display: before BeginChanges the reading lines,
    // afterwards the changing ones. A member with no line there is dropped. No lock guards
    // changing_ or lines_ here, so BeginChanges must have filled them before the workers of the
    // changing phase report.
    void Progress(size_t member, Stage stage, double percent) override {
        if (!changing_) {
            reading_->Update(member, StageName(stage), percent);
        } else if (const auto line = lines_.find(member); line != lines_.end()) {
            changing_->Update(line->second, StageName(stage), percent);
        }
    }
    // Called with one bridge's plan at a time, so Finish runs again for each; only the first call
    // has an effect.
    void Prepared(size_t member, const UpdatePlan& plan) override {
        reading_->Finish(); // every bridge is read; what follows is printed below the lines
        for (const auto& notice : OtherBridgeNotices(devices_[member], plan.otherBridges)) {
            session_.Notice("note: " + Words(notice));
        }
        if (plan.earlierUnfinished) {
            session_.Warning(Words(
                EarlierUpdateOf(devices_[member], *plan.earlierUnfinished, plan.earlierUnchecked)));
        }
        session_.Notices(plan.notices);
    }
    bool Confirm(const std::vector<const UpdateJob*>& changing) override {
        reading_->Finish();
        // With --yes, or when standard input is no terminal and nobody could answer, the run goes
        // ahead without a question.
        if (options_.yes || ::isatty(STDIN_FILENO) == 0) {
            return true;
        }
        std::string question = "Update the firmware of these bridges to " + base_.image + ":\n";
        // Only bridges with something to change are listed, each with its own version and sector
        // count; a single answer holds for all of them.
        for (const UpdateJob* job : changing) {
            const UpdatePlan& plan = job->Plan();
            question +=
                fmt::format("  {:<16} version {}, {} of {} sectors to change\n", plan.device,
                            plan.currentVersion, plan.sectors.size(), plan.regionSectors);
        }
        return AskOnTerminal(question + "Continue?");
    }
    // devices may be a part of devices_, so the lines are numbered anew. With sda, sdb and sdc
    // prepared and only sda and sdc changing, lines_ becomes 0 -> 0 and 2 -> 1. Each name must be
    // spelled as in devices_, or the search ends past the last member.
    std::stop_token BeginChanges(const std::vector<std::string>& devices) override {
        for (size_t k = 0; k < devices.size(); ++k) {
            const auto member = std::ranges::find(devices_, devices[k]) - devices_.begin();
            lines_.emplace(static_cast<size_t>(member), k);
        }
        changing_ = std::make_unique<FleetDisplay>(
            session_, DisplayMode(options_.json, options_.quiet), devices);
        // From the first erase on, a stop signal ends each update only where its flash is whole.
        critical_.emplace(base_.writer == Writer::Plain ? CriticalSection::Stop::Never
                                                        : CriticalSection::Stop::AfterSector);
        std::string names;
        for (const auto& device : devices) {
            names += (names.empty() ? "" : ", ") + device;
        }
        session_.NoteFlashWork(names);
        // The token comes from critical_, which is held until EndChanges; with the plain writer it
        // is set up never to stop.
        return critical_->Token();
    }
    void Finished(size_t member, const RunResult& result) override {
        const auto line = lines_.find(member);
        // A bridge that had nothing to change, or a run that ended before BeginChanges, has no
        // line here; its result is told by the summary.
        if (!changing_ || line == lines_.end()) {
            return;
        }
        std::string end;
        if (result.report && result.report->outcome == Outcome::Success) {
            end = "done, version " + result.report->versionAfter;
        } else if (result.report && result.report->outcome == Outcome::Unverified) {
            end = "done, not verified, version " + result.report->versionAfter;
        } else if (result.report && result.report->outcome == Outcome::Unchanged) {
            end = "unchanged";
        } else {
            // A report's message comes before the error; with neither, an internal error with an
            // empty message stands in, so value_or never leaves the optional unread.
            const std::string why =
                result.report ? result.report->message
                              : result.error.value_or(Error{ErrorKind::Internal, 0, ""}).message;
            end = (result.report && result.report->outcome == Outcome::Interrupted ? "STOPPED: "
                                                                                   : "FAILED: ") +
                  why;
        }
        changing_->End(line->second, end);
    }
    // Needs BeginChanges first, as changing_ is used unchecked. It is finished but not reset, so
    // progress that still arrives goes to a muted display and not back to the reading one.
    void EndChanges() override {
        changing_->Finish();
        critical_.reset();
    }

  private:
    Session& session_;
    const Options& options_;
    const UpdateRequest& base_;
    const std::vector<std::string>& devices_;
    // Present from the start; changing_ stays null until BeginChanges, which is how the other
    // methods tell the two phases apart.
    std::unique_ptr<FleetDisplay> reading_;
    std::unique_ptr<FleetDisplay> changing_;
    std::map<size_t, size_t> lines_; // member -> line of the changing display
    std::optional<CriticalSection> critical_;
};

} // namespace

// Settles the list of devices, runs them all through RunUpdates with a FleetShell, writes each
// result to the journal, then builds table, details and JSON in one pass. The exit code comes from
// the codes of all bridges together.
int RunFleetUpdate(Session& session, const UpdateRequest& base) {
    const Options& options = session.Opts();
    // A copy, as --all adds to it and the step against duplicates replaces it.
    std::vector<std::string> devices = options.devices;
    if (options.all) {
        auto disks = ListWholeDisks();
        if (!disks) {
            return session.Fail(disks.error());
        }
        std::vector<std::string> nodes;
        for (const auto& disk : *disks) {
            nodes.push_back(disk.node);
        }
        std::string skipped; // every disk left out, with why: a bridge that did not answer is one
        for (const auto& probe : ProbeDisks(nodes, session.Devices().Options())) {
            if (probe.Bridge()) {
                devices.push_back(probe.node);
                continue;
            }
            // A disk that could not be opened has no Identify status worth telling, so the open
            // error is looked at first.
            skipped +=
                "\n  " + probe.node + ": " +
                (probe.openError != 0 ? "cannot open: " + ErrnoText(probe.openError)
                                      : fmt::format("no bridge answered Identify (status {}, {})",
                                                    HexByte(probe.identifyStatus),
                                                    StatusName(probe.identifyStatus)));
        }
        if (!skipped.empty()) {
            session.Notice(
                "note: not updated, as no bridge answered on them (a bridge that did not "
                "answer in time is among them; run 'vtxflash identify DEVICE' to try "
                "one again):" +
                skipped);
        }
        if (devices.empty()) {
            return session.Fail(Failure{kExitNoBridge,
                                        "no bridge answered on any whole disk of this machine; "
                                        "'vtxflash list' shows what was found",
                                        ""});
        }
    }
    // A bridge named twice (the same node, or two names of one device) is updated once: its
    // second job would only find it busy with the first.
    std::map<std::string, std::string> named; // identity -> the name it was first given
    std::vector<std::string> once;
    for (const auto& device : devices) {
        // A device whose identity cannot be read is not compared with the others: it stays in the
        // list under the name given.
        const auto identity = session.Access().Identity(device);
        if (identity) {
            // emplace leaves an existing entry alone, so first points to the name given first, and
            // the notice can say which one the bridge is updated under.
            const auto [first, inserted] = named.emplace(identity->Text(), device);
            if (!inserted) {
                session.Notice("note: " + device + " is the same bridge as " + first->second +
                               ", named before it; it is updated once");
                continue;
            }
        }
        once.push_back(device);
    }
    // Done before the shell is made, which keeps a reference to this vector and counts its members
    // by position.
    devices = std::move(once);
    // One request per device in the same order, equal to base in everything but the device.
    std::vector<JobRequest> requests;
    for (const auto& device : devices) {
        UpdateRequest request = base;
        request.device = device;
        requests.emplace_back(std::move(request));
    }
    FleetShell shell(session, base, devices);
    // A steady clock, so setting the system time during the run cannot distort the duration.
    const auto began = std::chrono::steady_clock::now();
    const std::vector<RunResult> results = RunUpdates(session.Access(), requests, shell);
    std::vector<int> codes(results.size(), kExitSuccess);
    // The bridges ran side by side: each entry has the run's time.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Worked out once, since every bridge gets the same image.
    const ImageDigests digests = JournalImageDigests(base.image);
    for (const RunResult& member : results) {
        JournalEnd(session, member, base.image, digests, seconds);
    }

    // The summary.
    nlohmann::json entries = nlohmann::json::array();
    // The rows below use the same widths; a change here has to be made in both of their formats
    // too.
    std::string table = fmt::format("{:<16} {:<13} {:<13} {:<17} {}\n", "DEVICE", "BEFORE", "AFTER",
                                    "OUTCOME", "BACKUP / NOTE");
    std::string details;
    for (size_t i = 0; i < results.size(); ++i) {
        const RunResult& member = results[i];
        nlohmann::json entry{{"device", member.device}};
        if (member.report) {
            const UpdateReport& report = *member.report;
            codes[i] = ExitCodeOf(member);
            entry.update(OutcomeJsonOf(report));
            entry["result"] = OutcomeToken(report.outcome);
            entry["exit_code"] = codes[i];
            // A single completed entry is enough to tell the session that flash was changed,
            // whatever the outcome of that bridge or the others.
            if (!report.completed.empty()) {
                session.FlashChanged();
            }
            for (const auto& notice : report.notices) {
                details += Named(member.device, Words(notice)) + "\n";
            }
            table += fmt::format("{:<16} {:<13} {:<13} {:<17} {}\n", member.device,
                                 report.versionBefore.empty() ? "-" : report.versionBefore,
                                 report.versionAfter.empty() ? "-" : report.versionAfter,
                                 OutcomeToken(report.outcome),
                                 report.backup.empty() ? "-" : report.backup);
            if (codes[i] != kExitSuccess) {
                details += Named(member.device, Headline(report)) + "\n";
                // The next step is given only along with a state of the flash; a failure without
                // one gets just its headline.
                if (const std::string state = FlashState(report); !state.empty()) {
                    details += state + "\n" + NextStepWords(report) + "\n";
                }
            }
        } else {
            // Without a report the bridge still gets a row, an exit code and a reason; "not run"
            // stands in when there is no error either.
            const Error error = member.error.value_or(Error{ErrorKind::Internal, 0, "not run"});
            codes[i] = ExitCodeOf(member);
            // Both keys get the same token, so a reader of the JSON finds "result" and "exit_code"
            // in every entry, with or without a report.
            entry["outcome"] = member.OutcomeToken();
            entry["result"] = member.OutcomeToken();
            entry["error"] = Words(error);
            entry["exit_code"] = codes[i];
            table += fmt::format("{:<16} {:<13} {:<13} {:<17} {}\n", member.device, "-", "-",
                                 member.OutcomeToken(), "nothing was changed");
            details += Named(member.device, Words(error)) + "\n";
        }
        entries.push_back(entry);
    }
    const int code = FleetExitCode(codes);
    session.Log(fmt::format("fleet update of {} bridges: exit {}", results.size(), code));
    if (options.json) {
        session.Result(DumpJson(nlohmann::json{
                           {"image", base.image}, {"devices", entries}, {"exit_code", code}}) +
                       "\n");
    } else {
        // The table is the result; details go to stderr, so a redirected table stays free of them.
        // With --json they are not printed.
        session.Result(table);
        if (!details.empty()) {
            session.Print(stderr, details);
        }
    }
    return session.Finish(code);
}

} // namespace vtx::cli
