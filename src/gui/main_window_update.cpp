// The window's update and restore of the selected bridge, and closing while one runs. The run is
// the controller's; here it is asked about, shown and ended. No question waits: each is opened
// and its answer arrives later.
#include "gui/main_window.hpp"

#include "gui/words.hpp"
#include "ui_main_window.h"

#include <QCloseEvent>

namespace vtx::gui {
namespace {

QString Seconds(double seconds) {
    const auto whole = static_cast<long>(seconds + 0.5);
    return whole >= 60 ? MainWindow::tr("%1 min %2 s").arg(whole / 60).arg(whole % 60)
                       : MainWindow::tr("%1 s").arg(whole);
}

QString StageWord(Stage stage) {
    switch (stage) {
    case Stage::Reading:
        return MainWindow::tr("Reading");
    case Stage::BackingUp:
        return MainWindow::tr("Backing up");
    case Stage::Erasing:
        return MainWindow::tr("Erasing");
    case Stage::Writing:
        return MainWindow::tr("Writing");
    case Stage::Verifying:
        return MainWindow::tr("Verifying");
    case Stage::Done:
        return MainWindow::tr("Done");
    case Stage::Ended:
        break;
    }
    return MainWindow::tr("Ended");
}

} // namespace

void MainWindow::ConnectUpdates() {
    connect(&updates_, &UpdateController::progressChanged, this, &MainWindow::OnProgress);
    connect(&updates_, &UpdateController::noticed, this, [this](const QString& text) {
        if (const UpdateTask* task = updates_.Current()) {
            Tell(task->row.Key(), text);
        }
    });
    connect(&updates_, &UpdateController::confirmationNeeded, this,
            [this](const QString& title, const QString& question) {
                const UpdateTask* task = updates_.Current();
                if (task == nullptr) {
                    return;
                }
                SetBar(shownPercent_, tr("Waiting for your answer"));
                model_.Change(task->row.Key(),
                              [](BridgeRow& row) { row.state = RowState::Waiting; });
                Tell(task->row.Key(), tr("Answer the question to go on."));
                // The answer goes to the controller whenever it comes; the worker has ended.
                options_.dialogs.confirmUpdate(this, title, question,
                                               [this](bool yes) { updates_.confirm(yes); });
            });
    connect(&updates_, &UpdateController::changesBegin, this, [this] {
        if (const UpdateTask* task = updates_.Current()) {
            model_.Change(task->row.Key(), [](BridgeRow& row) { row.state = RowState::BackingUp; });
            Tell(task->row.Key(),
                 tr("Do not unplug or power off the bridge until the update is done."));
        }
    });
    connect(&updates_, &UpdateController::finished, this, &MainWindow::OnFinished);
}

void MainWindow::update() {
    if (updates_.Running()) {
        Message(tr("An update is running; wait for it to end."));
        return;
    }
    const auto selected = Selected();
    if (!selected) {
        Message(tr("No bridge selected: choose one in the table."));
        return;
    }
    if (firmwareFile_.empty()) {
        Message(tr("Choose a firmware file first."));
        return;
    }
    UpdateTask task;
    task.row = *selected;
    UpdateRequest request;
    request.device = selected->path;
    request.image = firmwareFile_;
    request.images = options_.images;
    request.state = options_.state;
    task.request = std::move(request);
    StartTask(std::move(task));
}

void MainWindow::restore() {
    const auto selected = Selected();
    if (updates_.Running() || !selected || selected->restoreBackup.empty()) {
        return;
    }
    UpdateTask task;
    task.row = *selected;
    task.request = RestoreRequest{
        .device = selected->path, .backup = selected->restoreBackup, .state = options_.state};
    StartTask(std::move(task));
}

void MainWindow::StartTask(UpdateTask task) {
    const std::string key = task.row.Key();
    const bool restoring = task.Restores();
    if (!updates_.Start(std::move(task))) {
        return;
    }
    SetBar(0.0, tr("Reading %p%"));
    model_.Change(key, [](BridgeRow& row) { row.state = RowState::Reading; });
    Tell(key, restoring ? tr("Reading the flash before the restore ...")
                        : tr("Reading the flash before the update ..."));
    UpdateActions();
}

void MainWindow::OnProgress(Stage stage, double percent, double secondsLeft) {
    // The controller's percent never goes back: one bar for the whole run.
    QString format = StageWord(stage) + QStringLiteral(" %p%");
    if (secondsLeft >= 0) {
        format += tr(", about %1 left").arg(Seconds(secondsLeft));
    }
    SetBar(percent, format);
    if (const UpdateTask* task = updates_.Current()) {
        // The row shows the bar's own value.
        const int shown = ui_->progressBar->value() * 100 / BarSteps();
        model_.Change(task->row.Key(), [stage, shown](BridgeRow& row) {
            row.state = stage == Stage::Reading ? RowState::Reading : RowState::Updating;
            row.percent = shown;
        });
        ShowStatus();
    }
}

void MainWindow::OnFinished(const UpdateResult& result) {
    if (result.success) {
        SetBar(100.0, QStringLiteral("%p%"));
    } else if (!result.changed) {
        SetBar(0.0, QStringLiteral("%p%"));
    } else {
        ui_->progressBar->setFormat(tr("Stopped at %p%"));
    }
    model_.Change(result.key, [&](BridgeRow& row) {
        if (!result.versionAfter.empty()) {
            row.version = result.versionAfter;
        }
        row.state = result.success && result.restored  ? RowState::Restored
                    : result.success && result.changed ? RowState::Updated
                    : result.success                   ? RowState::Ready
                    : result.cancelled                 ? RowState::Ready
                    : result.stopped                   ? RowState::Stopped
                    : result.changed                   ? RowState::FailedMixed
                                                       : RowState::FailedUnchanged;
        row.percent = result.success ? 100 : ui_->progressBar->value() * 100 / BarSteps();
        // A backup that puts the flash back applies after a success as after a stop; a run
        // that changed nothing leaves what applied before.
        if (result.success || result.changed) {
            row.restoreBackup = result.restoreBackup;
        }
    });
    Tell(result.key, result.status);
    log_.Own("Fw update test status:" + result.outcome + "\n");
    if (const auto selected = Selected();
        selected && selected->Key() == result.key && !result.versionAfter.empty()) {
        ui_->versionEdit->setText(Q(result.versionAfter));
    }
    UpdateActions();
    emit updateFinished(result.success);
    // A failure or a stop is told in a dialog too, before a window that is closing goes. A
    // window that closes offers no restore it could not run: the text names the backup.
    if (result.dialog.text.isEmpty()) {
        AfterResult(false);
        return;
    }
    if (endRequested_) {
        AfterResult(false); // nobody is there to answer: the log keeps what it said
        return;
    }
    ResultDialog dialog = result.dialog;
    if (closeWhenDone_) {
        // The window goes once this is dismissed: no button of it is named or offered.
        dialog.restoreBackup.clear();
        dialog.text = dialog.whenClosing;
    }
    options_.dialogs.showResult(this, dialog,
                                [this](bool restoreAsked) { AfterResult(restoreAsked); });
}

void MainWindow::AfterResult(bool restoreAsked) {
    if (closeWhenDone_) {
        closeWhenDone_ = false;
        close();
        return;
    }
    if (restoreAsked) {
        restore();
    }
}

void MainWindow::endOnRequest() {
    endRequested_ = true;
    if (!updates_.Running()) {
        close();
        return;
    }
    closeWhenDone_ = true;
    Tell(updates_.Current()->row.Key(),
         tr("Asked to end: stopping after the current sector is written and verified."));
    updates_.Stop();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!updates_.Running()) {
        QMainWindow::closeEvent(event);
        return;
    }
    event->ignore(); // closes when the run has ended, if the user says so
    if (closeWhenDone_ || closeAsked_) {
        return;
    }
    closeAsked_ = true;
    options_.dialogs.closeDuringUpdate(this, [this](CloseChoice choice) {
        closeAsked_ = false;
        if (!updates_.Running()) {
            // It ended while the question was open: its outcome is in the log and the status
            // line, and the window closes as asked, or stays with the outcome shown.
            if (choice != CloseChoice::KeepOpen) {
                close();
            }
            return;
        }
        const UpdateTask* task = updates_.Current();
        if (choice == CloseChoice::StopNow) {
            closeWhenDone_ = true;
            Tell(task->row.Key(), updates_.Asking()
                                      ? tr("Nothing was written; the window closes.")
                                      : tr("Stopping after the current sector is written and "
                                           "verified; the window then says what the flash holds "
                                           "and closes."));
            updates_.Stop();
        } else if (choice == CloseChoice::WhenDone) {
            closeWhenDone_ = true;
            Tell(task->row.Key(), tr("The window closes when the update is done."));
        }
    });
}

} // namespace vtx::gui
