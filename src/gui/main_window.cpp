#include "gui/main_window.hpp"

#include "base/try.hpp"
#include "discovery/device_list.hpp"
#include "discovery/discovery.hpp"
#include "firmware/version.hpp"
#include "protocol/command.hpp"
#include "protocol/console.hpp"
#include "protocol/status.hpp"
#include "ui_main_window.h"
#include "update/bridge_match.hpp"
#include "update/engine.hpp"

#include <QCloseEvent>
#include <QHeaderView>
#include <QMessageBox>
#include <QMetaObject>
#include <QSignalBlocker>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace vtx::gui {
namespace {

// The bar counts in tenths of a percent, so it moves smoothly and keeps the fraction.
constexpr int kBarSteps = 1000;
// Paths of this many bytes or more are not taken: no tool of the system takes them.
constexpr size_t kLongestPath = 1023;

QString Seconds(double seconds) {
    const auto whole = static_cast<long>(seconds + 0.5);
    return whole >= 60 ? QObject::tr("%1 min %2 s").arg(whole / 60).arg(whole % 60)
                       : QObject::tr("%1 s").arg(whole);
}

QString StageWord(Stage stage) {
    return QString::fromUtf8(StageName(stage));
}

// Model and serial as udev knows them; empty for a disk it has none for (a loop device).
std::pair<std::string, std::string> DiskDescription(const std::string& path) {
    if (auto disks = ListWholeDisks()) {
        for (const auto& disk : *disks) {
            if (disk.node == path) {
                return {disk.model, disk.serial};
            }
        }
    }
    return {};
}

} // namespace

MainWindow::MainWindow(WindowOptions options, QWidget* parent)
    : QMainWindow(parent), options_(std::move(options)),
      devices_(options_.devices != nullptr ? *options_.devices : SystemDevices()),
      // The form is set up before the log pane, which needs its view.
      ui_(std::make_unique<Ui::MainWindow>()), log_((ui_->setupUi(this), ui_->logView)),
      login_(background_, options_.startWatch, options_.grantProgram), updates_(devices_) {
    options_.dialogs.FillDefaults();
    if (!options_.describe) {
        options_.describe = DiskDescription;
    }
    ui_->deviceTable->setModel(&model_);
    ui_->deviceTable->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    ui_->deviceTable->horizontalHeader()->setStretchLastSection(true);
    ui_->progressBar->setRange(0, kBarSteps);
    SetBar(0.0, QStringLiteral("%p%"));
    // A grant program stands in for sudo as if the window ran as a user (tests).
    if (!AccessGrant::Needed() && options_.grantProgram.empty()) {
        ui_->passwordEdit->setPlaceholderText(
            tr("running as root: no password is needed, press Login to watch the disks"));
    } else if (options_.udisksAnswers && options_.udisksAnswers()) {
        ShowLoginRoute(true);
    }

    connect(ui_->loginButton, &QPushButton::clicked, this, &MainWindow::login);
    connect(ui_->passwordEdit, &QLineEdit::returnPressed, this, &MainWindow::login);
    connect(ui_->identifyButton, &QPushButton::clicked, this, &MainWindow::testIdentify);
    connect(ui_->versionButton, &QPushButton::clicked, this, &MainWindow::showVersion);
    connect(ui_->chooseFileButton, &QPushButton::clicked, this, &MainWindow::chooseFile);
    connect(ui_->updateButton, &QPushButton::clicked, this, &MainWindow::update);
    connect(ui_->restoreButton, &QPushButton::clicked, this, &MainWindow::restore);
    connect(ui_->saveLogButton, &QPushButton::clicked, this, &MainWindow::saveLog);
    connect(ui_->aboutButton, &QPushButton::clicked, this, &MainWindow::about);
    connect(ui_->showLogButton, &QPushButton::toggled, ui_->logView, &QWidget::setVisible);
    connect(ui_->deviceTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &MainWindow::OnSelectionChanged);

    connect(&login_, &LoginController::listChanged, this, &MainWindow::refreshDevices);
    connect(&login_, &LoginController::statusChanged, this,
            qOverload<const QString&>(&MainWindow::ShowStatus));
    connect(&login_, &LoginController::failed, this, &MainWindow::loginFailed);
    connect(&login_, &LoginController::udisksRefused, this, [this](const QString& why) {
        ShowLoginRoute(false);
        ShowStatus(why + tr(" Type your sudo password and press Login to grant read access "
                            "instead."));
    });

    connect(&updates_, &UpdateController::progressChanged, this, &MainWindow::OnProgress);
    connect(&updates_, &UpdateController::confirmationNeeded, this,
            [this](const QString& title, const QString& question) {
                const UpdateTask* task = updates_.Current();
                const std::string device = task != nullptr ? task->row.path : "";
                SetBar(shownPercent_, tr("Waiting for your answer"));
                ShowStatus("Update " + device + "? Answer the question to go on.");
                model_.Change(task != nullptr ? task->row.Key() : "",
                              [](BridgeRow& row) { row.state = RowState::Waiting; });
                updates_.confirm(options_.dialogs.confirmUpdate(this, title.toStdString(),
                                                                question.toStdString()));
            });
    connect(&updates_, &UpdateController::changesBegin, this, [this] {
        if (const UpdateTask* task = updates_.Current()) {
            ShowStatus("Updating " + task->row.path +
                       ": do not unplug or power off the bridge until it is done.");
            model_.Change(task->row.Key(), [](BridgeRow& row) { row.state = RowState::BackingUp; });
        }
    });
    connect(&updates_, &UpdateController::finished, this, &MainWindow::OnFinished);
    UpdateActions();
}

MainWindow::~MainWindow() = default;

void MainWindow::OnMain(std::function<void()> apply) {
    QMetaObject::invokeMethod(this, std::move(apply), Qt::QueuedConnection);
}

void MainWindow::ShowStatus(const QString& text) {
    ui_->statusLabel->setText(text);
}

void MainWindow::SetBar(double percent, const QString& format) {
    shownPercent_ = percent;
    ui_->progressBar->setValue(
        static_cast<int>(std::floor(std::clamp(percent, 0.0, 100.0) * kBarSteps / 100.0)));
    ui_->progressBar->setFormat(format);
}

void MainWindow::ClearBar() {
    // The bar tells of the last update; another action starts it afresh.
    SetBar(0.0, QStringLiteral("%p%"));
}

double MainWindow::Progress() const {
    return shownPercent_;
}

std::optional<BridgeRow> MainWindow::Selected() const {
    if (selectedKey_.empty() || selectionLost_) {
        return std::nullopt;
    }
    const BridgeRow* row = model_.Find(selectedKey_);
    return row != nullptr ? std::optional<BridgeRow>(*row) : std::nullopt;
}

void MainWindow::selectRow(int row) {
    ui_->deviceTable->selectRow(row);
}

void MainWindow::OnSelectionChanged() {
    const auto picked = ui_->deviceTable->selectionModel()->selectedRows();
    if (picked.isEmpty()) {
        return;
    }
    const auto index = static_cast<size_t>(picked.front().row());
    if (index < model_.Rows().size()) {
        const BridgeRow& row = model_.Rows()[index];
        selectedKey_ = row.Key();
        selectionLost_ = false;
        // The field shows the version of the bridge the actions act on, never another's.
        ui_->versionEdit->setText(QString::fromStdString(row.version));
        UpdateActions();
    }
}

// Every action that touches a bridge or the file is off while an update runs; the ones that need
// a bridge say why they are off.
void MainWindow::UpdateActions() {
    const bool busy = updates_.Running();
    const auto selected = Selected();
    const QString noBridge = tr("No bridge selected");
    const QString running = tr("An update is running");
    auto set = [](QPushButton* button, bool enabled, const QString& why) {
        button->setEnabled(enabled);
        button->setToolTip(enabled ? QString() : why);
    };
    set(ui_->versionButton, !busy && selected.has_value(), busy ? running : noBridge);
    set(ui_->updateButton, !busy && selected.has_value() && !firmwareFile_.empty(),
        busy        ? running
        : !selected ? noBridge
                    : tr("Choose a firmware file first"));
    set(ui_->restoreButton, !busy && selected.has_value() && !selected->restoreBackup.empty(),
        busy        ? running
        : !selected ? noBridge
                    : tr("No unfinished update to undo on this bridge"));
    set(ui_->chooseFileButton, !busy, running);
    set(ui_->loginButton, !busy, running);
    set(ui_->identifyButton, !busy, running);
    if (!busy && !selected && model_.rowCount() > 0 && selectionLost_) {
        ShowStatus(tr("No bridge selected: the one you chose is gone. Choose a bridge in the "
                      "table."));
    }
}

void MainWindow::refreshDevices() {
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& path : gDevlist.Paths()) {
        const auto identity = devices_.Identity(path);
        listed.emplace_back(path, identity ? identity->Text() : "");
    }
    const bool hadSelected = Selected().has_value();
    {
        // Rows that go move the view's selection to a neighbour: never taken as the user's.
        const QSignalBlocker quiet(ui_->deviceTable->selectionModel());
        for (const BridgeRow& row : model_.SetDevices(listed)) {
            ReadVersion(row);
        }
    }
    if (hadSelected && !Selected()) {
        // The selected bridge left: its fields are cleared and nothing is picked in its place.
        selectionLost_ = true;
        ui_->versionEdit->clear();
    }
    if (model_.rowCount() == 0) {
        selectionLost_ = false;
        selectedKey_.clear();
        ui_->versionEdit->clear();
    }
    if (!selectionLost_ && !Selected() && model_.rowCount() > 0) {
        selectedKey_ = model_.Rows().front().Key(); // entry 0, as the list has it
        ui_->versionEdit->setText(QString::fromStdString(model_.Rows().front().version));
    }
    const int selectedRow = selectionLost_ ? -1 : model_.IndexOf(selectedKey_);
    {
        const QSignalBlocker quiet(ui_->deviceTable->selectionModel());
        if (selectedRow >= 0) {
            ui_->deviceTable->selectRow(selectedRow);
        } else {
            ui_->deviceTable->clearSelection();
        }
    }
    ui_->deviceTable->viewport()->update();
    UpdateActions();
}

void MainWindow::ReadVersion(const BridgeRow& listed) {
    background_.Post([this, path = listed.path, key = listed.Key()] {
        auto [model, serial] = options_.describe(path);
        std::string version = "unreadable";
        RowState state = RowState::NoAnswer;
        if (auto context = devices_.Open(path)) {
            const VersionBytes read = ReadVersionBytes(**context);
            CloseCommandContext(std::move(*context));
            version = VersionText(read.bytes);
            state = read.last == 0 ? RowState::Ready : RowState::VersionIncomplete;
        }
        std::string restoreBackup;
        // Told by the bridge's flash: the node may have held another bridge when it was recorded.
        const BridgeRecords known = UnfinishedOn(devices_, path);
        for (const auto& notice : known.notices) {
            ConsolePrintf("warning: %s\n", WindowWords(notice).c_str());
        }
        if (known.unfinished) {
            state = RowState::Unfinished;
            if (known.unchecked.empty()) {
                restoreBackup = known.unfinished->restoreBackup;
            }
        }
        OnMain([this, key, model, serial, version, state, restoreBackup] {
            model_.Change(key, [&](BridgeRow& row) {
                row.model = model;
                row.serial = serial;
                row.version = version;
                if (row.state == RowState::Reading) {
                    row.state = state;
                }
                row.restoreBackup = restoreBackup;
            });
            if (const auto selected = Selected(); selected && selected->Key() == key) {
                ui_->versionEdit->setText(QString::fromStdString(version));
            }
            UpdateActions();
        });
    });
}

void MainWindow::ShowLoginRoute(bool udisks) {
    login_.UseUdisks(udisks);
    ui_->passwordEdit->setVisible(!udisks);
    ui_->labelPassword->setVisible(!udisks);
    ui_->loginButton->setText(udisks ? tr("&Watch Disks") : tr("&Login"));
    if (udisks) {
        ShowStatus(tr("No password needed: disks open through udisks2, and the desktop asks for "
                      "authorization. Press Watch Disks."));
    }
}

void MainWindow::login() {
    if (updates_.Running()) {
        return;
    }
    QString typed = ui_->passwordEdit->text();
    ui_->passwordEdit->clear();
    (void)login_.Login(typed);
    typed.fill(QChar(u'\0')); // the window's own copy; the field's buffer was cleared above
}

void MainWindow::testIdentify() {
    if (!updates_.Running()) {
        ClearBar();
    }
    ui_->identifyButton->setEnabled(false);
    background_.Post([this, node = options_.testDevice] {
        std::string shown;
        if (auto context = devices_.Open(node)) {
            const uint32_t status = IFCmdIdentify(**context);
            ConsolePrintf("Identify test status:\n");
            if (status == 0) {
                ConsolePrintf("Acknowledge status:%02x\n", status);
                shown = "Test Identify on " + node + ": a bridge answered.";
            } else {
                shown = "Test Identify on " + node + ": no bridge answered (status " +
                        HexByte(status) + ").";
            }
            CloseCommandContext(std::move(*context));
        } else {
            ConsolePrintf("Identify test status:\n");
            shown =
                "Test Identify on " + node + ": it could not be opened: " + context.error().message;
        }
        OnMain([this, shown] {
            ShowStatus(shown);
            UpdateActions();
            emit identifyDone();
        });
    });
}

void MainWindow::showVersion() {
    const auto selected = Selected();
    if (!selected || updates_.Running()) {
        ShowStatus(updates_.Running() ? tr("An update is running; wait for it to end.")
                                      : tr("No bridge selected: choose one in the table."));
        return;
    }
    ClearBar();
    ui_->versionButton->setEnabled(false);
    background_.Post([this, path = selected->path, key = selected->Key()] {
        auto context = devices_.Open(path);
        if (!context) {
            OnMain([this, message = context.error().message] {
                ShowStatus(message);
                UpdateActions();
            });
            return;
        }
        // All six registers are read whatever the earlier reads gave; a byte shows only when the
        // bridge delivered it, "--" otherwise.
        const VersionBytes read = ReadVersionBytes(**context);
        ConsolePrintf("Identify test status:\n");
        if (read.last == 0) {
            ConsolePrintf("Acknowledge status:%02x\n", read.last);
        }
        CloseCommandContext(std::move(*context));
        OnMain([this, key, text = VersionText(read.bytes)] {
            // Shown only while that bridge is still the one selected.
            if (const auto now = Selected(); now && now->Key() == key) {
                ui_->versionEdit->setText(QString::fromStdString(text));
                model_.Change(key, [&](BridgeRow& row) { row.version = text; });
            }
            UpdateActions();
            emit versionShown();
        });
    });
}

void MainWindow::chooseFile() {
    if (updates_.Running()) {
        return;
    }
    ClearBar();
    const auto chosen = options_.dialogs.chooseFirmware(this);
    if (!chosen) {
        return;
    }
    if (chosen->size() > kLongestPath) {
        ShowStatus("The chosen path is " + std::to_string(chosen->size()) +
                   " bytes long; paths of 1024 bytes or more cannot be used. The previous "
                   "choice is kept.");
        return;
    }
    // A dialog of the desktop may let any name through; an image is a .bin file.
    if (!IsFirmwareFileName(*chosen)) {
        ShowStatus("The chosen file " + *chosen +
                   " does not end in .bin; firmware images do. The previous choice is kept.");
        return;
    }
    firmwareFile_ = *chosen;
    ui_->firmwareFileEdit->setText(QString::fromStdString(firmwareFile_));
    UpdateActions();
}

void MainWindow::update() {
    if (updates_.Running()) {
        ShowStatus(tr("An update is running; wait for it to end."));
        return;
    }
    const auto selected = Selected();
    if (!selected) {
        ShowStatus(tr("No bridge selected: choose one in the table."));
        return;
    }
    if (firmwareFile_.empty()) {
        ShowStatus(tr("Choose a firmware file first."));
        return;
    }
    UpdateTask task;
    task.row = *selected;
    task.request.device = selected->path;
    task.request.image = firmwareFile_;
    StartTask(std::move(task));
}

void MainWindow::restore() {
    const auto selected = Selected();
    if (updates_.Running() || !selected || selected->restoreBackup.empty()) {
        return;
    }
    UpdateTask task;
    task.row = *selected;
    task.restore = true;
    task.request = RestoreRequest(selected->path, selected->restoreBackup);
    StartTask(std::move(task));
}

void MainWindow::StartTask(UpdateTask task) {
    const std::string path = task.row.path;
    const std::string key = task.row.Key();
    const bool restoring = task.restore;
    if (!updates_.Start(std::move(task))) {
        return;
    }
    UpdateActions();
    SetBar(0.0, tr("Reading %p%"));
    model_.Change(key, [](BridgeRow& row) { row.state = RowState::Reading; });
    ShowStatus("Reading " + path + " before " + (restoring ? "the restore" : "the update") +
               " ...");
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
        const int shown = ui_->progressBar->value() * 100 / kBarSteps;
        model_.Change(task->row.Key(), [stage, shown](BridgeRow& row) {
            row.state = stage == Stage::Reading ? RowState::Reading : RowState::Updating;
            row.percent = shown;
        });
    }
}

void MainWindow::OnFinished(const UpdateResult& result) {
    // The task is the one that ended; the controller no longer runs.
    const std::string device = result.device;
    ShowStatus(result.status);
    if (result.success) {
        SetBar(100.0, QStringLiteral("%p%"));
    } else if (!result.changed) {
        SetBar(0.0, QStringLiteral("%p%"));
    } else {
        ui_->progressBar->setFormat(tr("Stopped at %p%"));
    }
    for (const BridgeRow& listed : model_.Rows()) {
        if (listed.path != device) {
            continue;
        }
        model_.Change(listed.Key(), [&](BridgeRow& row) {
            if (!result.versionAfter.empty()) {
                row.version = result.versionAfter;
            }
            row.state = result.success || result.cancelled ? RowState::Ready
                        : result.changed                   ? RowState::FailedMixed
                                                           : RowState::FailedUnchanged;
            if (result.success) {
                row.restoreBackup.clear();
            } else if (!result.dialog.restoreBackup.empty()) {
                row.restoreBackup = result.dialog.restoreBackup;
            }
        });
    }
    if (const auto selected = Selected();
        selected && selected->path == device && !result.versionAfter.empty()) {
        ui_->versionEdit->setText(QString::fromStdString(result.versionAfter));
    }
    UpdateActions();
    emit updateFinished(result.success);
    // A failure or a stop is told in a dialog too, before a window that is closing goes.
    const bool restoreAsked =
        !result.dialog.text.empty() && options_.dialogs.showResult(this, result.dialog);
    if (closeWhenDone_) {
        // The user asked to close: a restore offered meanwhile is left to the command line,
        // whose command the dialog showed.
        closeWhenDone_ = false;
        close();
        return;
    }
    if (restoreAsked) {
        restore();
    }
}

void MainWindow::saveLog() {
    const auto path = options_.dialogs.chooseLogFile(this);
    if (!path) {
        return;
    }
    const QByteArray text = ui_->logView->toPlainText().toUtf8();
    std::FILE* file = std::fopen(path->c_str(), "we");
    const bool written = file != nullptr &&
                         std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), file) ==
                             static_cast<size_t>(text.size());
    const int writeError = errno;
    const bool closed = file != nullptr && std::fclose(file) == 0;
    ShowStatus(written && closed ? "The log was saved to " + *path + "."
                                 : "The log could not be saved to " + *path + ": " +
                                       std::strerror(writeError) + ". Choose another place.");
}

void MainWindow::about() {
    QMessageBox::about(this, tr("About vtxflash-gui"),
                       tr("vtxflash-gui %1\nReads, backs up and updates the firmware of VTX7740 "
                          "storage bridges. Disks are only ever read: commands travel as sector "
                          "reads.")
                           .arg(QStringLiteral(VTX_VERSION)));
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!updates_.Running() || closeWhenDone_) {
        if (updates_.Running()) {
            event->ignore(); // closes when the update has ended
            return;
        }
        QMainWindow::closeEvent(event);
        return;
    }
    const CloseChoice choice = options_.dialogs.closeDuringUpdate(this);
    if (!updates_.Running()) {
        // It ended while the question was open: its outcome is in the log and the status line,
        // and the window closes as asked, or stays with the outcome shown.
        if (choice == CloseChoice::KeepOpen) {
            event->ignore();
        } else {
            QMainWindow::closeEvent(event);
        }
        return;
    }
    if (choice == CloseChoice::StopNow) {
        closeWhenDone_ = true;
        ShowStatus(tr("Stopping after the current sector is written and verified ..."));
        updates_.Stop();
    } else if (choice == CloseChoice::WhenDone) {
        closeWhenDone_ = true;
        ShowStatus(tr("The window closes when the update is done."));
    }
    event->ignore(); // closes when the update has ended
}

} // namespace vtx::gui
