// The update flow for N bridges.
#include "update/update_runner.hpp"

#include "protocol/console.hpp"
#include "update/sleep_inhibitor.hpp"

#include <functional>
#include <thread>

namespace vtx {
namespace {

// Runs work(i) for every index on a thread of its own and waits for all of them; one bridge runs
// on the calling thread.
void ForEachAtOnce(size_t count, const std::function<void(size_t)>& work) {
    if (count == 1) {
        work(0);
        return;
    }
    std::vector<std::jthread> threads;
    threads.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        threads.emplace_back([&work, i] { work(i); });
    }
}

Stage StageOf(UpdatePhase phase) {
    switch (phase) {
    case UpdatePhase::Reading:
        return Stage::Reading;
    case UpdatePhase::Erasing:
        return Stage::Erasing;
    case UpdatePhase::Writing:
        return Stage::Writing;
    case UpdatePhase::Verifying:
        break;
    }
    return Stage::Verifying;
}

} // namespace

const char* StageName(Stage stage) {
    switch (stage) {
    case Stage::Reading:
        return "Reading";
    case Stage::BackingUp:
        return "Backing up";
    case Stage::Erasing:
        return "Erasing";
    case Stage::Writing:
        return "Writing";
    case Stage::Verifying:
        return "Verifying";
    case Stage::Done:
        return "done";
    case Stage::Ended:
        break;
    }
    return "ended";
}

std::string RunResult::OutcomeToken() const {
    if (report) {
        return std::string(vtx::OutcomeToken(report->outcome));
    }
    if (error && error->kind == ErrorKind::Busy) {
        return "busy";
    }
    return error && error->kind == ErrorKind::Cancelled ? "cancelled" : "failed-unchanged";
}

UpdateRun UpdateRun::Prepare(const DeviceAccess& devices, const std::vector<JobRequest>& requests,
                             RunShell& shell) {
    UpdateRun run;
    const size_t count = requests.size();
    run.requests_ = requests;
    run.results_.resize(count);
    run.jobs_.resize(count);
    for (size_t i = 0; i < count; ++i) {
        run.results_[i].device = WriteOf(requests[i]).device;
    }

    // Every bridge is prepared first: Identify, version, the flash read, the plan.
    ForEachAtOnce(count, [&](size_t i) {
        const ConsoleLabel label(run.results_[i].device);
        auto prepared =
            UpdateJob::Prepare(devices, requests[i], [&shell, i](const FlashProgress& progress) {
                shell.Progress(i, Stage::Reading, progress.percent);
            });
        if (prepared) {
            run.jobs_[i] = std::move(*prepared);
        } else {
            run.results_[i].error = prepared.error();
        }
    });

    for (size_t i = 0; i < count; ++i) {
        auto& job = run.jobs_[i];
        if (!job) {
            continue;
        }
        shell.Prepared(i, job->Plan());
        if (job->Plan().NothingToDo() && job->Request().writer == Writer::Planned) {
            // Nothing is written; the run is recorded, which also ends the warning of an earlier
            // update of this bridge that the flash now shows finished.
            const ConsoleLabel label(run.results_[i].device);
            UpdateReport report = job->Apply(std::stop_token{}, {});
            if (report.versionAfter.empty()) {
                report.versionAfter = report.versionRead;
            }
            run.results_[i].report = std::move(report);
            job.reset(); // the lease goes at once
            shell.Progress(i, Stage::Done, 100.0);
        } else {
            run.changing_.push_back(i);
        }
    }
    return run;
}

std::vector<const UpdateJob*> UpdateRun::Changing() const {
    std::vector<const UpdateJob*> asked;
    for (const size_t i : changing_) {
        asked.push_back(jobs_[i].get());
    }
    return asked;
}

std::vector<RunResult> UpdateRun::Decline() {
    for (const size_t i : changing_) {
        jobs_[i].reset();
        results_[i].error = Error{ErrorKind::Cancelled, 0, "cancelled; nothing was changed"};
    }
    changing_.clear();
    return results_;
}

std::vector<RunResult> UpdateRun::Apply(RunShell& shell) {
    if (changing_.empty()) {
        return results_;
    }
    std::vector<std::string> devicesChanged;
    for (const size_t i : changing_) {
        devicesChanged.push_back(results_[i].device);
    }
    const std::stop_token stop = shell.BeginChanges(devicesChanged);
    // No sleep or shutdown while any flash of the run changes: from the backup before the first
    // erase to the end of the last verify.
    std::string names;
    for (const auto& device : devicesChanged) {
        names += (names.empty() ? "" : ", ") + device;
    }
    SleepInhibitor inhibitor("updating the firmware of " + names +
                             "; do not unplug or power off the bridge until it is done");
    if (!inhibitor.Held()) {
        ConsolePrintf("no sleep inhibitor (the machine may suspend during the update): %s\n",
                      inhibitor.WhyNot().c_str());
    }
    ForEachAtOnce(changing_.size(), [&](size_t k) {
        const size_t i = changing_[k];
        const ConsoleLabel label(results_[i].device);
        UpdateJob& job = *jobs_[i];
        RunResult& result = results_[i];
        // The backup is taken only when something will be erased.
        shell.Progress(i, Stage::BackingUp, job.Percent());
        auto backup = job.Backup();
        if (!backup) {
            result.error = backup.error();
            shell.Progress(i, Stage::Ended, job.Percent());
            jobs_[i].reset();
            shell.Finished(i, result);
            return;
        }
        result.backup = *backup;
        shell.BackedUp(i, *backup);
        if (stop.stop_requested()) {
            // Asked to stop before its first erase: nothing is changed at all.
            result.error = Error{ErrorKind::Cancelled, 0,
                                 "stopped on request before anything was erased; nothing "
                                 "was changed"};
            shell.Progress(i, Stage::Ended, job.Percent());
            jobs_[i].reset();
            shell.Finished(i, result);
            return;
        }
        UpdateReport report = job.Apply(stop, [&shell, i](const FlashProgress& progress) {
            shell.Progress(i, StageOf(progress.phase), progress.percent);
        });
        result.backup = report.backup; // a run refused before its first erase keeps none
        const bool done =
            report.outcome == Outcome::Success || report.outcome == Outcome::Unverified;
        shell.Progress(i, done ? Stage::Done : Stage::Ended, done ? 100.0 : job.Percent());
        result.report = std::move(report);
        jobs_[i].reset(); // the lease goes before the bridge is called done
        shell.Finished(i, result);
    });
    changing_.clear();
    inhibitor.Release();
    shell.EndChanges();
    return results_;
}

std::vector<RunResult> RunUpdates(const DeviceAccess& devices,
                                  const std::vector<JobRequest>& requests, RunShell& shell) {
    UpdateRun run = UpdateRun::Prepare(devices, requests, shell);
    const auto changing = run.Changing();
    if (changing.empty()) {
        return run.Decline();
    }
    return shell.Confirm(changing) ? run.Apply(shell) : run.Decline();
}

} // namespace vtx
