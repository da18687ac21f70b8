#include "gui/update_controller.hpp"

#include "base/try.hpp"
#include "protocol/console.hpp"
#include "update/bridge_match.hpp"
#include "update/engine.hpp"
#include "update/state.hpp"

#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace vtx::gui {

std::string WindowWords(const UpdateNotice& notice) {
    if (notice.kind == UpdateNotice::Kind::TableErased) {
        return "the configuration table of " + notice.device +
               " reads as erased (all 0xFF) and no saved table is known, so it stays erased; if "
               "you have a backup from before it was lost, write it back with: vtxflash restore " +
               ShellQuote(notice.device) + " BACKUP";
    }
    return CommandLineWords(notice);
}

// The window's side of the one update flow. Runs on the worker; everything the window sees goes
// through OnMain.
class UpdateController::Shell final : public RunShell {
  public:
    Shell(UpdateController& owner, const UpdateTask& task, std::stop_token stop)
        : owner_(owner), task_(task), stop_(std::move(stop)) {}

    void Progress(size_t /*member*/, Stage stage, double percent) override {
        if (stage == Stage::Done || stage == Stage::Ended) {
            return; // the end is told by finished
        }
        const auto now = std::chrono::steady_clock::now();
        percent = std::max(std::min(percent, 99.9), shown_); // 100 only with the outcome
        // A new stage always shows; within one, at most ten steps a second, each a visible one.
        if (stage == stage_ &&
            (now - posted_ < std::chrono::milliseconds(100) || percent - shown_ < 0.1)) {
            return;
        }
        if (stage == Stage::BackingUp) {
            started_ = now; // the time left counts the change
            startPercent_ = percent;
        }
        stage_ = stage;
        shown_ = percent;
        posted_ = now;
        double left = -1.0;
        const double done = percent - startPercent_;
        if (stage != Stage::Reading && done >= 5.0) {
            const double elapsed = std::chrono::duration<double>(now - started_).count();
            left = elapsed * (100.0 - percent) / done;
        }
        owner_.OnMain([owner = &owner_, stage, percent, left] {
            emit owner->progressChanged(stage, percent, left);
        });
    }

    void Prepared(size_t /*member*/, const UpdatePlan& plan) override {
        const std::string& device = task_.row.path;
        imagePath = plan.image.path;
        for (const auto& other : plan.otherBridges) {
            Note(OtherBridgeNotice(device, other));
        }
        if (plan.earlierUnfinished) {
            Note(UnfinishedWarning(device, *plan.earlierUnfinished, plan.earlierUnchecked));
        }
        Tell(plan.notices);
    }

    // The engine's notices in the window's words, in the result and the log.
    void Tell(const std::vector<UpdateNotice>& notices) {
        for (const auto& notice : notices) {
            Note(WindowWords(notice));
        }
    }

    bool Confirm(const std::vector<const UpdateJob*>& jobs) override {
        const std::string& device = task_.row.path;
        const UpdatePlan& plan = jobs.front()->Plan();
        std::string backupPlace = "no backup is taken";
        if (task_.request.backup == BackupMode::Default) {
            const auto directory = StateDirectory();
            backupPlace = directory ? "a backup of the flash is saved first in " +
                                          (*directory / "backups").string()
                                    : "no backup can be taken: " + directory.error().message;
        }
        const std::string name = std::filesystem::path(plan.image.path).filename().string();
        const std::string question =
            (task_.restore ? "Write the backup back to this bridge?\n\nBridge: "
                           : "Write this firmware to the bridge?\n\nBridge: ") +
            device + (task_.row.model.empty() ? "" : " (" + task_.row.model + ")") +
            "\nCurrent version: " + plan.currentVersion + "\n" +
            (task_.restore ? "Backup to write: " : "Image: ") + name + ", " +
            std::to_string(plan.image.fileSize) + " bytes, CRC-32 " + plan.image.crc32 +
            "\nSectors to change: " + std::to_string(plan.sectors.size()) + " of " +
            std::to_string(plan.regionSectors) + "\nBackup: " + backupPlace +
            "\n\nDo not unplug or power off the bridge until it is done.";
        {
            std::scoped_lock lock(owner_.answerMutex_);
            owner_.answer_.reset();
        }
        owner_.OnMain([owner = &owner_, restore = task_.restore, question] {
            emit owner->confirmationNeeded(restore ? tr("Restore the backup?")
                                                   : tr("Update the firmware?"),
                                           QString::fromStdString(question));
        });
        std::unique_lock lock(owner_.answerMutex_);
        // The window going stops the wait: the question is left unanswered, nothing is written.
        return owner_.answerChanged_.wait(lock, stop_, [this] {
            return owner_.answer_.has_value();
        }) && *owner_.answer_;
    }

    std::stop_token BeginChanges(const std::vector<std::string>& /*devices*/) override {
        changing = true;
        owner_.OnMain([owner = &owner_] { emit owner->changesBegin(); });
        return stop_;
    }

    std::string imagePath;
    std::string notes;     // for the status line: each note of the run
    bool changing = false; // past the question

  private:
    void Note(const std::string& text) {
        notes += "Note: " + text + ". ";
        ConsolePrintf("note: %s\n", text.c_str());
        owner_.OnMain(
            [owner = &owner_, text] { emit owner->noticed(QString::fromStdString(text)); });
    }

    UpdateController& owner_;
    const UpdateTask& task_;
    std::stop_token stop_;
    std::optional<Stage> stage_;
    double shown_ = 0.0;
    double startPercent_ = 0.0;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point posted_{};
};

UpdateController::UpdateController(const DeviceAccess& devices, QObject* parent)
    : QObject(parent), devices_(devices) {
    qRegisterMetaType<vtx::Stage>();
}

UpdateController::~UpdateController() {
    worker_.request_stop();
    answerChanged_.notify_all();
}

bool UpdateController::Start(UpdateTask task) {
    if (running_) {
        return false;
    }
    running_ = true;
    task_ = std::move(task);
    // The previous run's worker has ended; assigning joins it.
    worker_ = std::jthread([this, task = task_](std::stop_token stop) { Run(stop, task); });
    return true;
}

void UpdateController::Stop() {
    worker_.request_stop();
}

void UpdateController::confirm(bool yes) {
    {
        std::scoped_lock lock(answerMutex_);
        answer_ = yes;
    }
    answerChanged_.notify_all();
}

void UpdateController::OnMain(std::function<void()> apply) {
    QMetaObject::invokeMethod(this, std::move(apply), Qt::QueuedConnection);
}

void UpdateController::Run(std::stop_token stop, const UpdateTask& task) {
    const std::string& device = task.row.path;
    UpdateResult result;
    result.device = device;
    std::string notes;
    // The identity seen when the bridge was listed must still be the device's: a node that now
    // names another disk is never written.
    const auto identity = devices_.Identity(device);
    if (!identity || identity->Text() != task.row.identity) {
        result.outcome = "failed: the device changed";
        result.status = device + " is no longer the bridge that was listed; nothing was changed. "
                                 "Choose the bridge again in the table.";
    } else {
        Shell shell(*this, task, stop);
        const RunResult run = RunUpdates(devices_, {task.request}, shell).front();
        if (run.report) {
            shell.Tell(run.report->notices);
        }
        notes = shell.notes;
        if (!run.report) {
            const Error error = run.error.value_or(Error{ErrorKind::Internal, 0, "not run"});
            if (error.kind == ErrorKind::Cancelled && !shell.changing) {
                result.cancelled = true;
                result.outcome = "cancelled";
                result.status = "Cancelled: nothing was written to " + device + ".";
            } else {
                result.outcome = "failed: " + error.message;
                result.status =
                    (shell.changing ? "Update FAILED: " + error.message + " Nothing was changed."
                     : task.restore ? "Restore FAILED: " + error.message
                                    : "Update FAILED: " + error.message);
            }
        } else if (!shell.changing) {
            // The flash held the image: the run is recorded, nothing was written.
            result.outcome = "unchanged";
            result.success = true;
            result.versionAfter = run.report->versionAfter;
            result.status = device + " already holds " + shell.imagePath +
                            "; nothing was written and no backup was taken.";
        } else {
            const UpdateReport& report = *run.report;
            result.success = OutcomeExitCode(report.outcome) == 0;
            result.changed = !report.completed.empty() || report.brokenSector.has_value();
            result.versionAfter = report.versionAfter;
            result.outcome = std::string(OutcomeToken(report.outcome)) +
                             (report.message.empty() ? "" : ": " + report.message);
            result.status = report.Headline();
            if (result.success && !report.backup.empty()) {
                result.status += " Backup of the old flash: " + report.backup + ".";
            }
            if (!result.success) {
                result.dialog.title = task.restore ? "Restore failed" : "Update failed";
                result.dialog.text = report.Headline();
                if (const std::string state = report.FlashState(); !state.empty()) {
                    result.dialog.text += "\n\n" + state + "\n\n" + report.RestoreAdvice();
                    result.dialog.restoreBackup = report.restoreBackup;
                }
            }
        }
    }
    ConsolePrintf("Fw update test status:%s\n", result.outcome.c_str());
    result.status = notes + result.status;
    OnMain([this, result] {
        running_ = false;
        emit finished(result);
    });
}

} // namespace vtx::gui
