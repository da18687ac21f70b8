// The main window: its form, the status line and progress bar, the selection and which actions
// it allows, and the listing of the bridges.
#include "gui/main_window.hpp"

#include "discovery/udisks.hpp"

#include "discovery/discovery.hpp"
#include "gui/words.hpp"
#include "ui_main_window.h"

#include <QHeaderView>
#include <QMenu>
#include <QMenuBar>
#include <QMetaObject>
#include <QSignalBlocker>
#include <QStatusBar>

#include <algorithm>
#include <cmath>

namespace vtx::gui {
namespace {

// The bar counts in tenths of a percent, so it moves smoothly and keeps the fraction.
constexpr int kBarSteps = 1000;
// How long a message of the window stays in the status bar; the log keeps it.
constexpr int kMessageMs = 20000;

// Model and serial as udev knows them; empty for a disk it has none for (a loop device).
std::pair<std::string, std::string> DiskDescription(const std::string& path) {
    // The disks are listed afresh for each lookup; ReadVersion calls this on the worker, so the
    // window does not wait for it. A failed listing and an unlisted path both end in two empty
    // strings.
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
      systemDevices_(ChannelOptions{.stopFd = busStop_.Fd()}),
      devices_(options_.devices != nullptr ? *options_.devices : systemDevices_),
      // The form is set up before the log pane, which needs its view.
      ui_(std::make_unique<Ui::MainWindow>()), log_((ui_->setupUi(this), ui_->logView)),
      login_(background_, list_, options_.startWatch, options_.grantProgram,
             ChannelOptions{.stopFd = busStop_.Fd()}),
      updates_(devices_) {
    options_.dialogs.FillDefaults();
    if (!options_.describe) {
        options_.describe = DiskDescription;
    }
    ui_->deviceTable->setModel(&model_);
    // Tab leaves the table for the buttons: a key that moved the selection would make the next
    // button act on another bridge.
    ui_->deviceTable->setTabKeyNavigation(false);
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
    QMenu* help = menuBar()->addMenu(tr("&Help"));
    help->addAction(tr("Save a &Report for a Bug..."), this, &MainWindow::saveReport);
    help->addAction(tr("&About"), this, &MainWindow::about);

    connect(&login_, &LoginController::listChanged, this, &MainWindow::refreshDevices);
    connect(&login_, &LoginController::statusChanged, this, &MainWindow::Message);
    connect(&login_, &LoginController::failed, this, &MainWindow::loginFailed);
    connect(&login_, &LoginController::udisksRefused, this, [this](const QString& why) {
        ShowLoginRoute(false);
        Message(why + tr(" Type your sudo password and press Login to grant read access "
                         "instead."));
    });
    ConnectUpdates();
    ShowStatus();
    UpdateActions();
}

MainWindow::~MainWindow() {
    // A worker waiting for udisksd (the desktop's authorization dialog) would keep the process
    // alive for minutes after its window went: it ends at once, refused as stopped.
    busStop_.Stop();
}

void MainWindow::OnMain(std::function<void()> apply) {
    // Queued even when called on the main thread, so apply runs only after control is back in the
    // event loop. It must own what it uses: the caller's locals are gone by then.
    QMetaObject::invokeMethod(this, std::move(apply), Qt::QueuedConnection);
}

void MainWindow::ShowStatus() {
    const auto selected = Selected();
    if (!selected) {
        SetStatus(model_.rowCount() == 0 ? tr("No bridge listed: press Login to watch the disks.")
                  : selectionLost_
                      ? tr("No bridge selected: the one you chose is gone. Choose a bridge in the "
                           "table.")
                      : tr("No bridge selected: choose one in the table."));
        return;
    }
    const QString state = tr("%1: %2").arg(Q(selected->path), StateText(*selected));
    SetStatus(selected->said.isEmpty() ? state : tr("%1. %2").arg(state, selected->said));
}

void MainWindow::SetStatus(const QString& text) {
    statusText_ = text;
    ui_->statusLabel->setToolTip(text);
    FitStatus();
}

void MainWindow::FitStatus() {
    QLabel* label = ui_->statusLabel;
    label->setText(
        label->fontMetrics().elidedText(statusText_, Qt::ElideRight, std::max(label->width(), 1)));
}

void MainWindow::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    FitStatus();
}

// The text replaces what the row said before, so of several calls in a row only the last stays in
// the status line; the earlier ones remain in the log.
void MainWindow::Tell(const std::string& key, const QString& text) {
    model_.Change(key, [&text](BridgeRow& row) { row.said = text; });
    LogLine(text);
    ShowStatus();
}

void MainWindow::Message(const QString& text) {
    statusBar()->showMessage(text, kMessageMs);
    LogLine(text);
}

void MainWindow::LogLine(const QString& text) {
    log_.Append(text.toStdString() + "\n");
}

void MainWindow::SetBar(double percent, const QString& format) {
    // Kept as given, without clamping or rounding, so a caller can change the format alone by
    // passing this value back.
    shownPercent_ = percent;
    // Rounded down, so the bar is full only at 100 percent: 45.67 becomes step 456 and 99.99
    // becomes step 999.
    ui_->progressBar->setValue(
        static_cast<int>(std::floor(std::clamp(percent, 0.0, 100.0) * kBarSteps / 100.0)));
    ui_->progressBar->setFormat(format);
}

void MainWindow::ShowBarOf(const BridgeRow& row) {
    switch (row.state) {
    case RowState::Updated:
    case RowState::Restored:
        SetBar(100.0, QStringLiteral("%p%"));
        return;
    case RowState::Updating:
        SetBar(row.percent, QStringLiteral("%p%"));
        return;
    case RowState::Stopped:
    case RowState::FailedMixed:
        SetBar(row.percent, tr("Stopped at %p%"));
        return;
    default:
        SetBar(0.0, QStringLiteral("%p%"));
        return;
    }
}

void MainWindow::ClearBar() {
    // The bar tells of the last update; another action starts it afresh.
    SetBar(0.0, QStringLiteral("%p%"));
}

double MainWindow::Progress() const {
    return shownPercent_;
}

int MainWindow::BarSteps() {
    // The update code needs the scale to turn the bar's value back into a percentage for the row:
    // step 456 gives 456 * 100 / 1000 = 45.
    return kBarSteps;
}

// Returns a copy, so the caller can keep it while the model's rows change. A key that no longer
// has a row gives none, just as an empty key does.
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
        // The field shows the version of the bridge the actions act on, never another's; the
        // bar shows that bridge's last update.
        ui_->versionEdit->setText(Q(row.version));
        ShowBarOf(row);
        UpdateActions();
    }
}

// Every action that touches a bridge or the file is off while an update runs; the ones that need
// a bridge say why they are off. The status line follows.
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
    const bool restorable = !busy && selected.has_value() && !selected->restoreBackup.empty();
    set(ui_->restoreButton, restorable,
        busy        ? running
        : !selected ? noBridge
                    : tr("No backup of this bridge's flash is known"));
    if (restorable) {
        ui_->restoreButton->setToolTip(
            tr("Write back %1 to %2").arg(Q(selected->restoreBackup), Q(selected->path)));
    }
    set(ui_->chooseFileButton, !busy, running);
    set(ui_->loginButton, !busy, running);
    set(ui_->identifyButton, !busy, running);
    ShowStatus();
}

void MainWindow::refreshDevices() {
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& path : list_.Paths()) {
        const auto identity = devices_.Identity(path);
        // A disk whose identity cannot be read is still listed, with an empty text in its place.
        listed.emplace_back(path, identity ? identity->Text() : "");
    }
    // Must be asked before SetDevices drops rows; afterwards a bridge that just left looks the
    // same as one never selected.
    const bool hadSelected = Selected().has_value();
    {
        // Rows that go move the view's selection to a neighbour: never taken as the user's.
        const QSignalBlocker quiet(ui_->deviceTable->selectionModel());
        // ReadVersion copies the path and key and only posts the work, so this loop does not wait
        // for a disk.
        for (const BridgeRow& row : model_.SetDevices(listed)) {
            ReadVersion(row);
        }
    }
    if (hadSelected && !Selected()) {
        // The selected bridge left: its fields are cleared and nothing is picked in its place.
        selectionLost_ = true;
        ui_->versionEdit->clear();
    }
    // An empty table ends the lost state. With A selected among A and B, A leaving picks nothing,
    // even if C arrives; once all are gone, the next bridge to arrive is picked below.
    if (model_.rowCount() == 0) {
        selectionLost_ = false;
        selectedKey_.clear();
        ui_->versionEdit->clear();
    }
    if (!selectionLost_ && !Selected() && model_.rowCount() > 0) {
        selectedKey_ = model_.Rows().front().Key(); // entry 0, as the list has it
        ui_->versionEdit->setText(Q(model_.Rows().front().version));
    }
    const int selectedRow = selectionLost_ ? -1 : model_.IndexOf(selectedKey_);
    {
        // The key and the version field are already right, so the view is only made to match them,
        // without OnSelectionChanged running.
        const QSignalBlocker quiet(ui_->deviceTable->selectionModel());
        if (selectedRow >= 0) {
            ui_->deviceTable->selectRow(selectedRow);
        } else {
            ui_->deviceTable->clearSelection();
        }
    }
    // With its signals blocked, the selection model did not tell the view of the change either, so
    // the repaint is asked for here.
    ui_->deviceTable->viewport()->update();
    UpdateActions();
}

void MainWindow::ShowLoginRoute(bool udisks) {
    login_.UseUdisks(udisks);
    ui_->passwordEdit->setVisible(!udisks);
    ui_->labelPassword->setVisible(!udisks);
    ui_->loginButton->setText(udisks ? tr("&Watch Disks") : tr("&Login"));
    // Only this route announces itself; the handler of a udisks2 refusal gives its own message
    // after switching.
    if (udisks) {
        Message(tr("No password needed: disks open through udisks2, and the desktop asks for "
                   "authorization. Press Watch Disks."));
    }
}

} // namespace vtx::gui
