// update DEVICE... IMAGE and update --all IMAGE: every bridge prepared, one question, then every
// bridge updated at once, each on its own worker with its own lease and channel. A bridge that
// fails or is busy never stops the others; a stop signal stops each after its current sector.
#include "cli/fleet.hpp"
#include "cli/commands.hpp"
#include "cli/critical_section.hpp"
#include "cli/progress_display.hpp"

#include "discovery/discovery.hpp"
#include "firmware/firmware.hpp"
#include "update/bridge_match.hpp"
#include "update/device.hpp"
#include "update/engine.hpp"
#include "update/json_text.hpp"

#include <fmt/format.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unistd.h>

namespace vtx::cli {
namespace {

// One bridge of the run.
struct Member {
    std::string device;
    std::unique_ptr<UpdateJob> job;
    std::optional<Error> error; // prepare or backup failed: nothing was changed
    std::optional<UpdateReport> report;
    std::string backup;
};

// One progress line per bridge: redrawn in place on a terminal, "DEVICE: Status: N%" lines at
// every 5 % elsewhere, nothing with --json or --quiet. Called from every worker.
class FleetDisplay {
  public:
    FleetDisplay(ProgressDisplay::Mode mode, const std::vector<Member>& members) : mode_(mode) {
        for (const auto& member : members) {
            lines_.push_back({member.device, "waiting", 0.0});
        }
    }
    ~FleetDisplay() { Finish(); }
    FleetDisplay(const FleetDisplay&) = delete;
    FleetDisplay& operator=(const FleetDisplay&) = delete;

    void Update(size_t index, const std::string& stage, double percent) {
        std::scoped_lock lock(mutex_);
        Line& line = lines_[index];
        const bool newStage = line.stage != stage;
        if (newStage) {
            line.stage = stage;
            line.stageStart = std::chrono::steady_clock::now();
        }
        line.percent = percent;
        if (mode_ == ProgressDisplay::Mode::Lines) {
            // Every 5 % of the read, then of the write (erase, write and read back of each
            // sector are one stage here), as the update of one bridge prints them.
            const bool reading = stage == "Reading";
            if (reading != line.reading) {
                line.reading = reading;
                line.printed = -1;
            }
            const int step = static_cast<int>(percent) / 5 * 5;
            if (step > line.printed) {
                line.printed = step;
                Print(stderr, fmt::format("{}: Status: {}%\n", line.device, step));
            }
        } else if (mode_ == ProgressDisplay::Mode::Bar) {
            const auto now = std::chrono::steady_clock::now();
            if (newStage || percent >= 100.0 || now - lastDraw_ > std::chrono::milliseconds(100)) {
                lastDraw_ = now;
                Draw();
            }
        }
    }
    void Finish() {
        std::scoped_lock lock(mutex_);
        if (mode_ == ProgressDisplay::Mode::Bar && drawn_) {
            Draw();
        }
        drawn_ = false;
        mode_ = ProgressDisplay::Mode::Silent;
    }

  private:
    struct Line {
        std::string device;
        std::string stage;
        double percent;
        bool reading = false;
        int printed = -1;
        std::chrono::steady_clock::time_point stageStart{};
    };
    void Draw() {
        std::string text;
        if (drawn_) {
            text += fmt::format("\x1b[{}A", lines_.size());
        }
        const auto now = std::chrono::steady_clock::now();
        for (const auto& line : lines_) {
            std::string left;
            const double elapsed = std::chrono::duration<double>(now - line.stageStart).count();
            if (line.percent >= 5.0 && line.percent < 100.0 && line.stage != "waiting") {
                left = fmt::format(", about {:.0f} s left",
                                   elapsed * (100.0 - line.percent) / line.percent);
            }
            const int filled = static_cast<int>(line.percent / 5.0);
            text +=
                fmt::format("\r\x1b[K{:<16} {:<10} [{:<20}] {:3.0f}%{}\n", line.device, line.stage,
                            std::string(static_cast<size_t>(filled), '#'), line.percent, left);
        }
        Print(stderr, text);
        drawn_ = true;
    }

    std::mutex mutex_;
    ProgressDisplay::Mode mode_;
    std::vector<Line> lines_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point lastDraw_{};
};

// Runs work(i) for every index on a thread of its own and waits for all of them.
void ForEachAtOnce(size_t count, const std::function<void(size_t)>& work) {
    std::vector<std::jthread> threads;
    threads.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        threads.emplace_back([&work, i] { work(i); });
    }
}

std::string OutcomeOf(const Member& member) {
    if (member.report) {
        return std::string(OutcomeToken(member.report->outcome));
    }
    if (member.error && member.error->kind == ErrorKind::Busy) {
        return "busy";
    }
    return member.error && member.error->kind == ErrorKind::Cancelled ? "cancelled"
                                                                      : "failed-unchanged";
}

// A message with the device it is about in front, once.
std::string Named(const std::string& device, const std::string& message) {
    return message.starts_with(device) ? message : device + ": " + message;
}

} // namespace

int FleetExitCode(const std::vector<int>& codes) {
    bool failed = false;
    for (const int code : codes) {
        if (code == kExitFailedChanged) {
            return kExitFailedChanged;
        }
        failed = failed || code != kExitSuccess;
    }
    return failed ? kExitFailedUnchanged : kExitSuccess;
}

int RunFleetUpdate(const Options& options, const UpdateRequest& base) {
    Session& session = CurrentSession();
    std::vector<std::string> devices = options.devices;
    if (options.all) {
        auto disks = ListWholeDisks();
        if (!disks) {
            return session.Fail(Failure{kExitFailedUnchanged, disks.error(), ""});
        }
        std::vector<std::string> nodes;
        for (const auto& disk : *disks) {
            nodes.push_back(disk.node);
        }
        for (const auto& probe : ProbeDisks(nodes)) {
            if (probe.Bridge()) {
                devices.push_back(probe.node);
            }
        }
        if (devices.empty()) {
            return session.Fail(Failure{kExitNoBridge,
                                        "no bridge answered on any whole disk of this machine; "
                                        "'vtxflash list' shows what was found",
                                        ""});
        }
    }
    std::vector<Member> members(devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
        members[i].device = devices[i];
    }
    const auto mode = DisplayMode(options.json, options.quiet);
    std::vector<int> codes(members.size(), kExitSuccess);
    {
        FleetDisplay display(mode, members);
        // Every bridge is prepared first: Identify, version, the flash read, the plan.
        ForEachAtOnce(members.size(), [&](size_t i) {
            UpdateRequest request = base;
            request.device = members[i].device;
            auto prepared = UpdateJob::Prepare(
                SystemDevices(), request,
                ReadShare(RegionSize(request.region), [&display, i](double percent) {
                    display.Update(i, "Reading", percent);
                }));
            if (prepared) {
                members[i].job = std::move(*prepared);
            } else {
                members[i].error = prepared.error();
            }
        });
        display.Finish();
    }
    std::vector<size_t> toChange;
    for (size_t i = 0; i < members.size(); ++i) {
        Member& member = members[i];
        if (!member.job) {
            continue;
        }
        for (const auto& other : member.job->Plan().otherBridges) {
            PrintNotice("note: " + OtherBridgeNotice(member.device, other));
        }
        if (const auto& earlier = member.job->Plan().earlierUnfinished) {
            PrintWarning(
                UnfinishedWarning(member.device, *earlier, member.job->Plan().earlierUnchecked));
        }
        if (member.job->Plan().NothingToDo() && base.writer == Writer::Planned) {
            // Nothing is written; the run is recorded, which also ends the warning of an
            // earlier update of this bridge that the flash now shows finished.
            UpdateReport report = member.job->Apply(std::stop_token{}, {});
            if (report.versionAfter.empty()) {
                report.versionAfter = report.versionBefore;
            }
            member.report = report;
            member.job.reset(); // the lease goes at once
        } else {
            toChange.push_back(i);
        }
    }
    if (!toChange.empty() && !options.yes && ::isatty(STDIN_FILENO) != 0) {
        std::string question = "Update the firmware of these bridges to " + base.image + ":\n";
        for (const size_t i : toChange) {
            const UpdatePlan& plan = members[i].job->Plan();
            question +=
                fmt::format("  {:<16} version {}, {} of {} sectors to change\n", members[i].device,
                            plan.currentVersion, plan.sectors.size(), plan.regionSectors);
        }
        question += "Continue?";
        if (!AskOnTerminal(question)) {
            for (const size_t i : toChange) {
                members[i].job.reset();
                members[i].error = Error{ErrorKind::Cancelled, 0, "cancelled; nothing was changed"};
            }
            toChange.clear();
        }
    }
    if (!toChange.empty()) {
        FleetDisplay display(mode, [&] {
            std::vector<Member> shown(toChange.size());
            for (size_t k = 0; k < toChange.size(); ++k) {
                shown[k].device = members[toChange[k]].device;
            }
            return shown;
        }());
        // From the first erase on, a stop signal ends each update only where its flash is whole.
        CriticalSection critical(base.writer == Writer::Plain ? CriticalSection::Stop::Never
                                                              : CriticalSection::Stop::AfterSector);
        std::string changing;
        for (const size_t i : toChange) {
            changing += (changing.empty() ? "" : ", ") + members[i].device;
        }
        NoteFlashWork(changing);
        ForEachAtOnce(toChange.size(), [&](size_t k) {
            Member& member = members[toChange[k]];
            display.Update(k, "Backing up", 0.0);
            auto backup = member.job->Backup();
            if (!backup) {
                member.error = backup.error();
                member.job.reset();
                return;
            }
            member.backup = *backup;
            member.report =
                member.job->Apply(critical.Token(), [&display, k](const FlashProgress& progress) {
                    display.Update(k, PhaseName(progress.phase), progress.percent);
                });
            display.Update(k, "done", 100.0);
            member.job.reset();
        });
    }

    // The summary.
    nlohmann::json entries = nlohmann::json::array();
    std::string table = fmt::format("{:<16} {:<13} {:<13} {:<17} {}\n", "DEVICE", "BEFORE", "AFTER",
                                    "OUTCOME", "BACKUP / NOTE");
    std::string details;
    for (size_t i = 0; i < members.size(); ++i) {
        const Member& member = members[i];
        nlohmann::json entry{{"device", member.device}};
        if (member.report) {
            const UpdateReport& report = *member.report;
            codes[i] = OutcomeExitCode(report.outcome);
            entry.update(OutcomeJsonOf(report));
            entry["result"] = OutcomeToken(report.outcome);
            entry["exit_code"] = codes[i];
            if (!report.completed.empty()) {
                session.FlashChanged();
            }
            table += fmt::format("{:<16} {:<13} {:<13} {:<17} {}\n", member.device,
                                 report.versionBefore.empty() ? "-" : report.versionBefore,
                                 report.versionAfter.empty() ? "-" : report.versionAfter,
                                 OutcomeToken(report.outcome),
                                 report.backup.empty() ? "-" : report.backup);
            if (codes[i] != kExitSuccess) {
                details += Named(member.device, report.Headline()) + "\n";
                if (const std::string state = report.FlashState(); !state.empty()) {
                    details += state + "\n" + report.RestoreAdvice() + "\n";
                }
            }
        } else {
            const Error error = member.error.value_or(Error{ErrorKind::Internal, 0, "not run"});
            codes[i] = error.kind == ErrorKind::NoBridge ? kExitNoBridge : kExitFailedUnchanged;
            entry["outcome"] = OutcomeOf(member);
            entry["result"] = OutcomeOf(member);
            entry["error"] = error.message;
            entry["exit_code"] = codes[i];
            table += fmt::format("{:<16} {:<13} {:<13} {:<17} {}\n", member.device, "-", "-",
                                 OutcomeOf(member), "nothing was changed");
            details += Named(member.device, error.message) + "\n";
        }
        entries.push_back(entry);
    }
    const int code = FleetExitCode(codes);
    session.Log(fmt::format("fleet update of {} bridges: exit {}", members.size(), code));
    if (options.json) {
        PrintResult(DumpJson(nlohmann::json{
                        {"image", base.image}, {"devices", entries}, {"exit_code", code}}) +
                    "\n");
    } else {
        PrintResult(table);
        if (!details.empty()) {
            Print(stderr, details);
        }
    }
    return session.Finish(code);
}

} // namespace vtx::cli
