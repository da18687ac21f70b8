// The window's update and restore of one bridge: the question first, then the job on the worker.
#include "gui/update_controller.hpp"

#include "base/try.hpp"
#include "gui/words.hpp"
#include "update/bridge_match.hpp"
#include "update/engine.hpp"
#include "update/state.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>

namespace vtx::gui {
namespace {

class UpdateText {
    Q_DECLARE_TR_FUNCTIONS(UpdateController)
};

} // namespace

// The window's side of the one update flow. Lives for the run, on whichever thread runs its
// current half; everything the window sees goes through OnMain.
class UpdateController::Shell final : public RunShell {
  public:
    Shell(UpdateController& owner, UpdateTask task) : owner_(owner), task_(std::move(task)) {}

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
        for (const auto& notice : OtherBridgeNotices(device, plan.otherBridges)) {
            Note(Words::Of(notice));
        }
        if (plan.earlierUnfinished) {
            Note(
                Words::Of(EarlierUpdateOf(device, *plan.earlierUnfinished, plan.earlierUnchecked)));
        }
        Tell(plan.notices);
    }

    // The engine's notices in the window's words, in the result and the log.
    void Tell(const std::vector<UpdateNotice>& notices) {
        for (const auto& notice : notices) {
            Note(Words::Of(notice));
        }
    }

    [[nodiscard]] QString Question(const UpdatePlan& plan) const {
        QString backupPlace = UpdateText::tr("no backup is taken");
        if (const UpdateRequest write = WriteOf(task_.request);
            write.backup == BackupMode::Default) {
            const auto directory = StateDirectory(write.state);
            backupPlace = directory ? UpdateText::tr("a backup of the flash is saved first in %1")
                                          .arg(Q((*directory / "backups").string()))
                                    : UpdateText::tr("no backup can be taken: %1")
                                          .arg(Words::Of(directory.error()));
        }
        const QString bridge =
            task_.row.model.empty()
                ? Q(task_.row.path)
                : UpdateText::tr("%1 (%2)").arg(Q(task_.row.path), Q(task_.row.model));
        const QString name = Q(std::filesystem::path(plan.image.path).filename().string());
        const QString file =
            UpdateText::tr("%1, %2 bytes, CRC-32 %3")
                .arg(name, QString::number(plan.image.fileSize), Q(plan.image.crc32));
        const QString sectors =
            UpdateText::tr("%1 of %2").arg(plan.sectors.size()).arg(plan.regionSectors);
        const QString what =
            task_.Restores()
                ? UpdateText::tr("Write the backup back to this bridge?\n\nBridge: %1\n"
                                 "Current version: %2\nBackup to write: %3\nSectors "
                                 "to change: %4\nBackup: %5")
                : UpdateText::tr("Write this firmware to the bridge?\n\nBridge: %1\n"
                                 "Current version: %2\nImage: %3\nSectors to change: "
                                 "%4\nBackup: %5");
        QString question = what.arg(bridge, Q(plan.currentVersion), file, sectors, backupPlace);
        if (const auto& shortImage = plan.shortImage) {
            question += UpdateText::tr("\nShort image: it holds %1 of the region's %2 bytes; %3-%4 "
                                       "keeps its old contents.")
                            .arg(shortImage->bytes)
                            .arg(shortImage->regionBytes)
                            .arg(Q(Hex(shortImage->keptFrom)), Q(Hex(shortImage->regionBytes - 1)));
        }
        // What the run noted before it asks (another image than a cut update wrote, above all)
        // is part of the question.
        for (const QString& note : notes) {
            question += QStringLiteral("\n\n") + note;
        }
        return question +
               UpdateText::tr("\n\nDo not unplug or power off the bridge until it is done.");
    }

    std::stop_token BeginChanges(const std::vector<std::string>& /*devices*/) override {
        changing = true;
        owner_.OnMain([owner = &owner_] { emit owner->changesBegin(); });
        return stop.get_token();
    }

    [[nodiscard]] const UpdateTask& Task() const { return task_; }

    QStringList notes;     // each note of the run, once
    bool changing = false; // past the question
    std::stop_source stop; // asks the change to stop after its current sector

  private:
    void Note(const QString& text) {
        if (notes.contains(text)) {
            return;
        }
        notes << text;
        owner_.OnMain([owner = &owner_, text] { emit owner->noticed(text); });
    }

    UpdateController& owner_;
    UpdateTask task_;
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
    if (shell_) {
        shell_->stop.request_stop();
    }
}

bool UpdateController::Start(UpdateTask task) {
    if (running_) {
        return false;
    }
    running_ = true;
    task_ = std::move(task);
    shell_ = std::make_shared<Shell>(*this, task_);
    // The previous run's worker has ended; assigning joins it.
    working_ = true;
    worker_ = std::jthread([this, task = task_] {
        Prepare(task);
        working_ = false;
    });
    return true;
}

void UpdateController::Stop() {
    if (pending_) {
        confirm(false);
    } else if (shell_) {
        shell_->stop.request_stop();
    }
}

void UpdateController::OnMain(std::function<void()> apply) {
    QMetaObject::invokeMethod(this, std::move(apply), Qt::QueuedConnection);
}

// The first half, on the worker: the identity checked again, every bridge prepared; then the
// question, or the end when there is nothing to ask.
void UpdateController::Prepare(const UpdateTask& task) {
    const std::string& device = task.row.path;
    // The identity seen when the bridge was listed must still be the device's: a node that now
    // names another disk is never written.
    const auto identity = devices_.Identity(device);
    if (!identity || identity->Text() != task.row.identity) {
        RunResult changed{.device = device};
        changed.error = Error{.kind = ErrorKind::Device,
                              .message = device + " is no longer the bridge that was listed"};
        Finish({changed});
        return;
    }
    auto run = std::make_shared<UpdateRun>(UpdateRun::Prepare(devices_, {task.request}, *shell_));
    const auto changing = run->Changing();
    if (changing.empty()) {
        Finish(run->Decline());
        return;
    }
    const QString title = task.Restores() ? UpdateText::tr("Restore the backup?")
                                          : UpdateText::tr("Update the firmware?");
    const QString question = shell_->Question(changing.front()->Plan());
    OnMain([this, run, title, question] {
        if (shell_->stop.stop_requested()) {
            Finish(run->Decline()); // stopped while it read: nothing to ask
            return;
        }
        pending_ = run;
        emit confirmationNeeded(title, question);
    });
}

void UpdateController::confirm(bool yes) {
    const std::shared_ptr<UpdateRun> run = std::move(pending_);
    pending_.reset();
    if (!run) {
        return; // answered already, or nothing asked
    }
    if (!yes) {
        Finish(run->Decline()); // the leases go here; nothing was written
        return;
    }
    // The first half's worker posted the question as its last act; assigning joins it.
    working_ = true;
    worker_ = std::jthread([this, run] {
        Finish(run->Apply(*shell_));
        working_ = false;
    });
}

// On the thread that ended the run: its result in the window's words, then the end on the main
// thread.
void UpdateController::Finish(const std::vector<RunResult>& results) {
    const RunResult& run = results.front();
    Shell& shell = *shell_;
    const UpdateTask& task = shell.Task();
    const QString device = Q(task.row.path);
    UpdateResult result;
    result.device = task.row.path;
    result.key = task.row.Key();
    if (run.report) {
        shell.Tell(run.report->notices);
    }
    if (!run.report) {
        const Error error = run.error.value_or(Error{ErrorKind::Internal, 0, "not run"});
        if (error.kind == ErrorKind::Cancelled) {
            result.cancelled = true;
            result.outcome = "cancelled";
            result.status =
                shell.changing
                    ? UpdateText::tr("Stopped before anything was erased: nothing was "
                                     "written to %1.")
                          .arg(device)
                    : UpdateText::tr("Cancelled: nothing was written to %1.").arg(device);
        } else {
            result.outcome = "failed: " + error.message;
            result.status =
                (task.Restores() ? UpdateText::tr("Restore FAILED: %1 Nothing was changed.")
                                 : UpdateText::tr("Update FAILED: %1 Nothing was changed."))
                    .arg(Words::Of(error)) +
                QLatin1Char(' ') + Words::ReportHint();
        }
    } else {
        const UpdateReport& report = *run.report;
        result.success = OutcomeExitCode(report.outcome) == 0;
        result.stopped = report.outcome == Outcome::Interrupted;
        result.restored = task.Restores();
        result.changed = !report.completed.empty() || report.brokenSector.has_value();
        result.versionAfter = report.versionAfter;
        result.outcome = std::string(OutcomeToken(report.outcome)) +
                         (report.message.empty() ? "" : ": " + report.message);
        result.status = Words::Headline(report);
        if (result.success) {
            result.restoreBackup = report.backup;
            if (!report.backup.empty()) {
                result.status +=
                    UpdateText::tr(" Backup of the old flash: %1.").arg(Q(report.backup));
            }
        } else {
            result.restoreBackup = report.restoreBackup;
            result.dialog.title = result.stopped
                                      ? (task.Restores() ? UpdateText::tr("Restore stopped")
                                                         : UpdateText::tr("Update stopped"))
                                  : task.Restores() ? UpdateText::tr("Restore failed")
                                                    : UpdateText::tr("Update failed");
            result.dialog.text = Words::Headline(report);
            result.dialog.whenClosing = result.dialog.text;
            if (const QString state = Words::FlashState(report); !state.isEmpty()) {
                result.dialog.text += QStringLiteral("\n\n") + state + QStringLiteral("\n\n") +
                                      Words::NextStep(report);
                result.dialog.whenClosing += QStringLiteral("\n\n") + state +
                                             QStringLiteral("\n\n") +
                                             Words::NextStepAfterClosing(report);
                result.dialog.restoreBackup = report.restoreBackup;
            }
            if (!result.stopped) {
                result.dialog.text += QStringLiteral("\n\n") + Words::ReportHint();
                result.dialog.whenClosing += QStringLiteral("\n\n") + Words::ReportHint();
            }
        }
    }
    result.notes = shell.notes;
    OnMain([this, result] {
        running_ = false;
        shell_.reset();
        emit finished(result);
    });
}

} // namespace vtx::gui
