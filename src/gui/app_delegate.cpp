// The window's controller. Work that talks to a disk runs on threads; its results are applied on
// the main thread, so the window never waits for a bridge.
#include "gui/app_delegate.hpp"

#include "discovery/device_list.hpp"
#include "firmware/firmware.hpp"
#include "firmware/version.hpp"
#include "protocol/command.hpp"
#include "protocol/console.hpp"
#include "protocol/status.hpp"
#include "ui_main_window.h"
#include "update/device.hpp"
#include "update/engine.hpp"

#include "base/try.hpp"
#include "discovery/discovery.hpp"
#include "update/bridge_match.hpp"
#include "update/state.hpp"

#include <QCloseEvent>
#include <QFileDialog>
#include <QHeaderView>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <QSignalBlocker>
#include <QTextCursor>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>

namespace vtx::gui {

// Drives the main window of a bridge updater: it lists the attached bridges, shows their versions
// and runs one update or restore at a time. Button handlers run on the main thread and post disk
// work to background_, which takes tasks in order; results come back through OnMain, so the rows
// and the selection are changed on the main thread alone. An update has its own thread, worker_,
// which publishes its percentage in UpdatePro, and poller_ carries that value to the progress bar.
// The flag updateRunning_, set by StartJob and cleared by the worker's last posted step, keeps the
// other actions off meanwhile.
QString gsFileName;
// The chosen firmware path as zero-terminated UTF-8. A zero first byte means that no file has been
// chosen, which is what UpdateActions and btnUpdateFw test.
std::array<char, 1024> gsBinFilePath{};

// One thread takes the tasks from the front of the queue in the order they were posted, so two
// tasks never overlap. The thread starts in the initializer list and uses the mutex, the queue and
// the condition at once, so these must be declared before thread_.
SerialWorker::SerialWorker()
    : thread_([this](std::stop_token stop) {
          for (;;) {
              std::function<void()> task;
              {
                  std::unique_lock lock(mutex_);
                  if (!wake_.wait(lock, stop, [this] { return !tasks_.empty(); })) {
                      return; // asked to end: pending tasks are dropped
                  }
                  task = std::move(tasks_.front());
                  tasks_.pop_front();
              }
              // The task runs after the lock is released. Holding it here would block each Post,
              // including one on the main thread, for as long as a disk takes to answer, and a
              // task that posts another would deadlock.
              task();
          }
      }) {}

// The request also wakes a thread that sleeps in the stop-aware wait. A task that is already
// running is not interrupted, so the end waits for it.
SerialWorker::~SerialWorker() {
    thread_.request_stop();
}

// May be called from any thread. The notification comes after the lock is released, so the woken
// thread does not run straight into a held mutex.
void SerialWorker::Post(std::function<void()> task) {
    {
        std::scoped_lock lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

namespace {

// A notice of the engine in the window's words: where the command line names a flag, the window
// says what to do here.
std::string WindowWords(const UpdateNotice& notice) {
    if (notice.kind == UpdateNotice::Kind::TableErased) {
        return "the configuration table of " + notice.device +
               " reads as erased (all 0xFF) and no saved table is known, so it stays erased; if "
               "you have a backup from before it was lost, write it back with: vtxflash restore " +
               ShellQuote(notice.device) + " BACKUP";
    }
    return CommandLineWords(notice);
}

// The box runs its own event loop, so work posted by OnMain goes on while it is open. The update
// can therefore end before the user answers, and the caller has to look at updateRunning_ again
// afterwards.
bool StopAskedOnAStandardDialog(QWidget* parent) {
    return QMessageBox::question(parent, QObject::tr("Update running"),
                                 QObject::tr("A firmware update is running. Stop it after the "
                                             "current sector is written and verified, and close?"),
                                 QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

// No is the default and has the focus: Enter or Space never confirms by accident.
bool UpdateAskedOnAStandardDialog(QWidget* parent, const std::string& title,
                                  const std::string& question) {
    QMessageBox box(QMessageBox::Question, StringWithUtf8(title), StringWithUtf8(question),
                    QMessageBox::Yes | QMessageBox::No, parent);
    box.button(QMessageBox::Yes)->setText(QObject::tr("&Write to the bridge"));
    box.button(QMessageBox::No)->setText(QObject::tr("Do &not write"));
    box.setDefaultButton(QMessageBox::No);
    // Escape or closing the box counts as No as well, so nothing but a deliberate click on the Yes
    // button lets the write go ahead.
    box.setEscapeButton(QMessageBox::No);
    box.button(QMessageBox::No)->setFocus();
    return box.exec() == QMessageBox::Yes;
}

// Returns true only when the user clicked the restore button. That button exists only if the
// result carries a backup path, so a failure without a backup can only be closed.
bool ResultOnAStandardDialog(QWidget* parent, const ResultDialog& result) {
    QMessageBox box(QMessageBox::Warning, StringWithUtf8(result.title), StringWithUtf8(result.text),
                    QMessageBox::Close, parent);
    QPushButton* restore = nullptr;
    if (!result.restoreBackup.empty()) {
        restore = box.addButton(QObject::tr("&Restore the backup"), QMessageBox::ActionRole);
    }
    box.setDefaultButton(QMessageBox::Close);
    box.exec();
    return restore != nullptr && box.clickedButton() == restore;
}

std::optional<std::string> SaveLogOnAStandardDialog(QWidget* parent) {
    const QString chosen = QFileDialog::getSaveFileName(parent, QObject::tr("Save the log"),
                                                        QStringLiteral("vtxflash-gui.log"),
                                                        QObject::tr("Log files (*.log *.txt)"));
    if (chosen.isEmpty()) {
        return std::nullopt;
    }
    return Utf8String(chosen);
}

// Rounds to the nearest second before splitting into minutes: 59.6 becomes 60 and reads "1 min 0
// s", 89.7 becomes 90 and reads "1 min 30 s", and 12.3 reads "12 s".
std::string Seconds(double seconds) {
    const auto whole = static_cast<long>(seconds + 0.5);
    return whole >= 60 ? std::to_string(whole / 60) + " min " + std::to_string(whole % 60) + " s"
                       : std::to_string(whole) + " s";
}

// Model and serial as udev knows them; empty for a disk it has none for (a loop device).
std::pair<std::string, std::string> DiskDescription(const std::string& path) {
    // A failed listing is treated like an unknown disk: the caller gets two empty strings, which
    // RenderRows shows as "-". A missing description does not keep a bridge out of the table.
    auto disks = ListWholeDisks();
    if (disks) {
        for (const auto& disk : *disks) {
            if (disk.node == path) {
                return {disk.model, disk.serial};
            }
        }
    }
    return {};
}

} // namespace

// The state shared by the console sink, which can be called from any printing thread, and the main
// thread. It is held by shared_ptr and captured by the sink and by each posted flush, so it lives
// as long as the last of them, even past the delegate.
struct AppDelegate::LogQueue {
    std::mutex mutex;
    std::string pending;
    // True from the moment a flush is posted until that flush takes the text. It keeps a burst of
    // lines from filling the main thread's event queue. Guarded by mutex, like pending.
    bool flushPosted = false;
    ConsoleSink previous;
};

// Connects an already built window, so setupUi must have run before: the widgets are looked up by
// their object names. The window itself is not owned here, and it must outlive the delegate, whose
// destructor still uses it.
AppDelegate::AppDelegate(QMainWindow* window, GuiOptions options)
    : window_(window), options_(std::move(options)), logQueue_(std::make_shared<LogQueue>()),
      login_(gDevlist, options_.startWatch) {
    tFwversion_ = window->findChild<QLineEdit*>("tFwversion");
    BinFileName_ = window->findChild<QLineEdit*>("BinFileName");
    edtPassword_ = window->findChild<QLineEdit*>("edtPassword");
    UpdateProgress_ = window->findChild<QProgressBar*>("UpdateProgress");
    statusLine_ = window->findChild<QLabel*>("statusLine");
    deviceTable_ = window->findChild<QTableWidget*>("deviceTable");
    logView_ = window->findChild<QPlainTextEdit*>("logView");
    // A caller may hand in its own functions for the dialogs, for example to answer without a
    // user; the standard dialogs only fill the places left empty.
    if (!options_.confirmStop) {
        options_.confirmStop = StopAskedOnAStandardDialog;
    }
    if (!options_.confirmUpdate) {
        options_.confirmUpdate = UpdateAskedOnAStandardDialog;
    }
    if (!options_.showResult) {
        options_.showResult = ResultOnAStandardDialog;
    }
    if (!options_.chooseLogFile) {
        options_.chooseLogFile = SaveLogOnAStandardDialog;
    }
    connect(Button("btnLogin"), &QPushButton::clicked, this, &AppDelegate::btnLogin);
    connect(edtPassword_, &QLineEdit::returnPressed, this, &AppDelegate::btnLogin);
    connect(Button("btnTestIdentify"), &QPushButton::clicked, this, &AppDelegate::btnTestIdentify);
    connect(Button("btnShowFwVersion"), &QPushButton::clicked, this,
            &AppDelegate::btnShowFwVersion);
    connect(Button("btnSetPath"), &QPushButton::clicked, this, &AppDelegate::btnSetPath);
    connect(Button("btnUpdateFw"), &QPushButton::clicked, this, &AppDelegate::btnUpdateFw);
    connect(Button("btnRestore"), &QPushButton::clicked, this, &AppDelegate::btnRestore);
    connect(Button("btnSaveLog"), &QPushButton::clicked, this, &AppDelegate::btnSaveLog);
    connect(Button("btnAbout"), &QPushButton::clicked, this, &AppDelegate::btnAbout);
    connect(Button("btnShowLog"), &QPushButton::toggled, logView_, &QWidget::setVisible);
    connect(this, &AppDelegate::listChanged, this, &AppDelegate::RefreshDevices);
    connect(deviceTable_, &QTableWidget::itemSelectionChanged, this, [this] {
        const auto picked = deviceTable_->selectionModel()->selectedRows();
        // An emptied selection does not forget the chosen bridge. The choice is kept as path and
        // identity and ends only when RefreshDevices finds the bridge gone or the user picks
        // another row.
        if (picked.isEmpty()) {
            return;
        }
        const auto row = static_cast<size_t>(picked.front().row());
        if (row < rows_.size()) {
            // The path and identity are stored rather than the row number, because rows_ is
            // rebuilt whenever a disk comes or goes and the same bridge can then stand in another
            // row.
            selectedPath_ = rows_[row].path;
            selectedIdentity_ = rows_[row].identity;
            selectionLost_ = false;
            // The field shows the version of the bridge the actions act on, never another's.
            SetStringValue(tFwversion_, rows_[row].version);
            UpdateActions();
        }
    });
    deviceTable_->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    deviceTable_->horizontalHeader()->setStretchLastSection(true);
    login_.Grant().SetProgram(options_.grantProgram);
    if (!AccessGrant::Needed()) {
        edtPassword_->setPlaceholderText(
            tr("running as root: no password is needed, press Login to watch the disks"));
    }
    // The console lines go where they went before and, for the log pane, to the main thread.
    logQueue_->previous = SetConsoleSink(
        [queue = logQueue_, self = QPointer<AppDelegate>(this)](std::string_view text) {
            // The earlier sink, or standard output if there was none, gets the text at once on the
            // printing thread. Only the copy for the log pane waits for the main thread.
            if (queue->previous) {
                queue->previous(text);
            } else {
                std::fwrite(text.data(), 1, text.size(), stdout);
                std::fflush(stdout);
            }
            std::scoped_lock lock(queue->mutex);
            queue->pending.append(text);
            // If three lines are printed before the main thread is free, the first posts a flush
            // and the other two only append to pending; the one flush then shows all three
            // together.
            if (!queue->flushPosted) {
                queue->flushPosted = true;
                QMetaObject::invokeMethod(
                    self,
                    [queue, self] {
                        std::string batch;
                        {
                            // The text is taken and the flag cleared under one lock. A line
                            // printed just after finds flushPosted false and posts its own flush,
                            // so no text is left waiting without one.
                            std::scoped_lock taken(queue->mutex);
                            batch.swap(queue->pending);
                            queue->flushPosted = false;
                        }
                        // The delegate may be gone by the time the flush runs; QPointer is then
                        // null and the batch is dropped.
                        if (self) {
                            self->AppendLog(batch);
                        }
                    },
                    Qt::QueuedConnection);
            }
        });
    window->installEventFilter(this);
    SetDoubleValue(UpdateProgress_, 0.0);
    UpdateProgress_->setFormat(QStringLiteral("%p%"));
    UpdateActions();
}

AppDelegate::~AppDelegate() {
    // The console goes back to its earlier sink first, so lines printed by threads that are still
    // ending are no longer queued for this window.
    SetConsoleSink(std::move(logQueue_->previous));
    window_->removeEventFilter(this);
    // The threads end before anything they use: an update stops after its current sector.
    worker_.request_stop();
    // Neither thread can hang on a main loop that no longer answers: AskFromWorker looks at its
    // stop token while it waits, and the poller's wait on shownChanged_ takes the token as well.
    poller_.request_stop();
    shownChanged_.notify_all();
}

// The name must be that of a push button in the form. findChild returns null for an unknown name
// and the callers use the result directly, so a button renamed in the form must be renamed here
// too.
QPushButton* AppDelegate::Button(const char* name) const {
    return window_->findChild<QPushButton*>(name);
}

// The call is queued even when made on the main thread, so apply runs later, in the order of
// posting, and never inside the caller. Because this is the context object, Qt discards calls
// still queued when the delegate is destroyed. Captures must be copies or pointers that outlive
// the caller's frame.
void AppDelegate::OnMain(std::function<void()> apply) {
    QMetaObject::invokeMethod(this, std::move(apply), Qt::QueuedConnection);
}

void AppDelegate::ShowStatus(const std::string& text) {
    statusLine_->setText(StringWithUtf8(text));
}

void AppDelegate::AppendLog(std::string_view text) {
    if (text.empty()) {
        return;
    }
    // Text goes in at the cursor, which the user may have moved or used to select something.
    // Moving it to the end first keeps the log in order and leaves a selection from being
    // overwritten; the second move keeps the newest line in view. No line break is added, since
    // the printed text brings its own.
    logView_->moveCursor(QTextCursor::End);
    logView_->insertPlainText(StringWithUtf8(std::string(text)));
    logView_->moveCursor(QTextCursor::End);
}

// A negative percent leaves the bar's value alone and a negative secondsLeft leaves out the time.
// ("Writing", -1, 75) gives "Writing %p%, about 1 min 15 s left" while the poller moves the bar,
// and ("Backing up", -1, -1) gives just "Backing up". Qt fills in %p from the bar's own value.
void AppDelegate::ShowStage(const std::string& stage, double percent, double secondsLeft) {
    // A stage without progress of its own shows no percentage.
    std::string format = percent < 0 && secondsLeft < 0 ? stage : stage + " %p%";
    if (secondsLeft >= 0) {
        format += ", about " + Seconds(secondsLeft) + " left";
    }
    UpdateProgress_->setFormat(StringWithUtf8(format));
    if (percent >= 0) {
        SetDoubleValue(UpdateProgress_, percent);
    }
}

// Returns a copy, so the caller can keep it in a posted task while rows_ is rebuilt. Path and
// identity must both match: another disk that took over the same node is not the bridge the user
// chose.
std::optional<BridgeRow> AppDelegate::Selected() const {
    if (selectedPath_.empty() || selectionLost_) {
        return std::nullopt;
    }
    for (const auto& row : rows_) {
        if (row.path == selectedPath_ && row.identity == selectedIdentity_) {
            return row;
        }
    }
    return std::nullopt;
}

// Every action that touches a bridge or the file is off while an update runs; the ones that need
// a bridge say why they are off.
void AppDelegate::UpdateActions() {
    // Works out each button from the current state alone, so it must be called after a change to
    // the rows, the selection, the file or updateRunning_. It is also what turns a button back on
    // after btnTestIdentify or btnShowFwVersion switched it off for the length of one task.
    const bool busy = updateRunning_;
    const auto selected = Selected();
    const bool haveFile = gsBinFilePath[0] != '\0';
    const QString noBridge = tr("No bridge selected");
    auto set = [&](const char* name, bool enabled, const QString& why) {
        QPushButton* button = Button(name);
        button->setEnabled(enabled);
        button->setToolTip(enabled ? QString() : why);
    };
    // Where several reasons hold, the first one that matters is shown: a running update, then a
    // missing bridge, then what the button itself lacks. The text appears only on a disabled
    // button.
    const QString running = tr("An update is running");
    set("btnShowFwVersion", !busy && selected.has_value(), busy ? running : noBridge);
    set("btnUpdateFw", !busy && selected.has_value() && haveFile,
        busy        ? running
        : !selected ? noBridge
                    : tr("Choose a firmware file first"));
    set("btnRestore", !busy && selected.has_value() && !selected->restoreBackup.empty(),
        busy        ? running
        : !selected ? noBridge
                    : tr("No unfinished update to undo on this bridge"));
    set("btnSetPath", !busy, running);
    set("btnLogin", !busy, running);
    set("btnTestIdentify", !busy, running);
    if (!busy && !selected && !rows_.empty() && selectionLost_) {
        ShowStatus("No bridge selected: the one you chose is gone. Choose a bridge in the table.");
    }
}

void AppDelegate::RenderRows() {
    // Without this, selectRow and clearSelection below would send itemSelectionChanged and run the
    // handler from the constructor, as if the user had picked the row. Here the stored selection
    // decides what the table shows, not the other way round.
    const QSignalBlocker quiet(deviceTable_);
    deviceTable_->setRowCount(static_cast<int>(rows_.size()));
    int selectedRow = -1;
    for (size_t i = 0; i < rows_.size(); ++i) {
        const auto& row = rows_[i];
        const std::array<std::string, 5> cells{
            row.path, row.model.empty() ? "-" : row.model, row.serial.empty() ? "-" : row.serial,
            row.version.empty() ? "reading..." : row.version, row.state};
        for (size_t column = 0; column < cells.size(); ++column) {
            // Items from the previous rendering are reused and only get new text. An item is
            // created just for a cell that has none yet, as in a newly added row.
            auto* item = deviceTable_->item(static_cast<int>(i), static_cast<int>(column));
            if (item == nullptr) {
                item = new QTableWidgetItem; // owned by the table
                deviceTable_->setItem(static_cast<int>(i), static_cast<int>(column), item);
            }
            item->setText(StringWithUtf8(cells[column]));
            // The state of an unfinished update names the backup that undoes it.
            item->setToolTip(column == 4 && !row.restoreBackup.empty()
                                 ? StringWithUtf8("The backup from before the unfinished update: " +
                                                  row.restoreBackup)
                                 : QString());
        }
        if (!selectionLost_ && row.path == selectedPath_ && row.identity == selectedIdentity_) {
            selectedRow = static_cast<int>(i);
        }
    }
    if (selectedRow >= 0) {
        deviceTable_->selectRow(selectedRow);
    } else {
        deviceTable_->clearSelection();
    }
    emit rowsChanged();
}

// Rebuilds rows_ from gDevlist. A bridge with the same path and identity keeps its row with the
// version and state read earlier; any other path gets a fresh row and a read in the background. If
// /dev/sdb is unplugged and another bridge takes that node, the identity differs, so nothing of
// the old row is carried over.
void AppDelegate::RefreshDevices() {
    std::vector<BridgeRow> next;
    for (const auto& path : gDevlist.Paths()) {
        if (std::ranges::any_of(next, [&](const BridgeRow& row) { return row.path == path; })) {
            continue; // listed twice after a second login: one row
        }
        const auto identity = IdentifyDevice(path);
        // A device that cannot be identified still gets a row, with an empty identity.
        // UpdateFw_Thread refuses to write to such a row unless the device gives that same text
        // later.
        const std::string key = identity ? identity->Text() : "";
        const auto old = std::ranges::find_if(
            rows_, [&](const BridgeRow& row) { return row.path == path && row.identity == key; });
        if (old != rows_.end()) {
            next.push_back(*old);
            continue;
        }
        BridgeRow row;
        row.path = path;
        row.identity = key;
        row.state = "reading";
        next.push_back(row);
        // Posted before the new rows are in place, but its result arrives through a queued OnMain
        // call, which cannot run until this method has returned and the row is in rows_.
        ReadRowVersion(path);
    }
    // Must be asked before rows_ is replaced, since Selected searches rows_. Comparing before and
    // after tells a bridge that just left from a selection that was never there.
    const bool hadSelected = Selected().has_value();
    rows_ = std::move(next);
    if (hadSelected && !Selected()) {
        // The selected bridge left: its fields are cleared and nothing is picked in its place.
        selectionLost_ = true;
        tFwversion_->clear();
    }
    // With no bridge left there is nothing to choose between, so the lost state is dropped too and
    // the next bridge to arrive is selected by default.
    if (rows_.empty()) {
        selectionLost_ = false;
        selectedPath_.clear();
        tFwversion_->clear();
    }
    // The first row is taken only when no choice was lost. If the chosen bridge left while others
    // remain, the user has to pick again, so an update cannot slip over to a neighbour.
    if (!selectionLost_ && !Selected() && !rows_.empty()) {
        selectedPath_ = rows_.front().path; // entry 0, as the list has it
        selectedIdentity_ = rows_.front().identity;
        SetStringValue(tFwversion_, rows_.front().version);
    }
    RenderRows();
    UpdateActions();
}

// Fills a new row in two steps: the slow reads run on background_, then one posted step copies the
// results into the row. The two texts set first stay if the device cannot be opened, so the row
// still leaves the "reading" state.
void AppDelegate::ReadRowVersion(const std::string& path) {
    background_.Post([this, path] {
        auto [model, serial] = DiskDescription(path);
        std::string version = "unreadable";
        std::string state = "no answer";
        if (auto context = OpenCommandContext(path.c_str())) {
            const VersionBytes read = ReadVersionBytes(*context);
            CloseCommandContext(std::move(context));
            version = VersionText(read.bytes);
            state = read.last == 0 ? "ready" : "version not fully read";
        }
        std::string restore;
        // Told by the bridge's flash: the node may have held another bridge when it was recorded.
        if (const BridgeRecords known = UnfinishedOn(SystemDevices(), path); known.unfinished) {
            state = "unfinished earlier update";
            // With anything left unchecked the row still reads "unfinished earlier update", but
            // restore stays empty and UpdateActions therefore keeps the restore button off.
            if (known.unchecked.empty()) {
                restore = known.unfinished->restoreBackup;
            }
        }
        OnMain([this, path, model, serial, version, state, restore] {
            for (auto& row : rows_) {
                if (row.path == path) {
                    row.model = model;
                    row.serial = serial;
                    row.version = version;
                    // Only the placeholder is replaced. If an update got ahead of this result and
                    // the row already says something like "updating 12%", that text stays.
                    if (row.state == "reading") {
                        row.state = state;
                    }
                    row.restoreBackup = restore;
                }
            }
            if (const auto selected = Selected(); selected && selected->path == path) {
                SetStringValue(tFwversion_, version);
            }
            RenderRows();
            UpdateActions();
        });
    });
}

// Changes one cell in place instead of rendering the whole table, as progress reports come several
// times a second. A path that is no longer listed is ignored. The text is stored in the row as
// well, so the next RenderRows shows the same state.
void AppDelegate::SetRowState(const std::string& path, const std::string& state) {
    for (size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].path == path) {
            rows_[i].state = state;
            if (auto* item = deviceTable_->item(static_cast<int>(i), 4)) {
                item->setText(StringWithUtf8(state));
            }
        }
    }
}

void AppDelegate::applicationDidFinishLaunching() {
    // Starts from an empty list, and the refresh then also resets the selection and the buttons.
    // Rows come in later through listChanged, once the watch begun by btnLogin reports disks.
    gDevlist.Clear();
    RefreshDevices();
}

void AppDelegate::btnLogin() {
    if (updateRunning_) {
        return;
    }
    // The password goes from the field into locked memory; the field is emptied.
    const std::string typed = StringValue(edtPassword_);
    // Checked before the password is stored anywhere else. On refusal the field keeps its text, so
    // the user can correct it.
    if (typed.size() > AccessGrant::kLongestPassword) {
        ShowStatus("The password is longer than 39 bytes; it was not taken and no watch was "
                   "started.");
        return;
    }
    // The task is a std::function, which has to be copyable. Sharing the buffer means that copies
    // of the task point to one secret, and the single Wipe after the login clears it for all of
    // them.
    auto password = std::make_shared<SecretBuffer>();
    password->Assign(typed);
    ::explicit_bzero(const_cast<char*>(typed.data()), typed.size());
    edtPassword_->clear();
    ShowStatus("Logged in: watching the disks.");
    // Stored and the watch started on the worker, in order with the grants that use the password.
    background_.Post([this, password] {
        auto started = login_.Login(password->View());
        password->Wipe();
        OnMain([this, started] {
            if (!started) {
                ShowStatus(started.error().message);
                return;
            }
            DiskWatch* watch = *started;
            // Made on the main thread because a socket notifier reports through the event loop of
            // its own thread. Each successful login adds one and the earlier ones stay, so a disk
            // can be announced twice; RefreshDevices folds such paths into one row.
            auto notifier =
                std::make_unique<QSocketNotifier>(watch->Fd(), QSocketNotifier::Read, this);
            connect(notifier.get(), &QSocketNotifier::activated, this,
                    [this, watch] { OnDiskNotices(*watch); });
            notifiers_.push_back(std::move(notifier));
            // Notices that were waiting before the notifier was connected are taken here directly
            // rather than left until the next event.
            OnDiskNotices(*watch); // the disks already attached
        });
    });
}

// Empties the watch and posts one task per notice. Both kinds go through background_ and then
// OnMain, so they are applied in the order they came: a disk that is plugged in and pulled at once
// is added first and removed second.
void AppDelegate::OnDiskNotices(DiskWatch& watch) {
    for (auto& notice : watch.Take()) {
        if (notice.kind == DiskNotice::Kind::Appeared) {
            background_.Post([this, notice] {
                Arrival arrival = IdentifyArrival(notice, login_.Grant());
                // Without a path there is nothing to list, so neither the list nor the status line
                // changes.
                if (arrival.path.empty()) {
                    return;
                }
                OnMain([this, arrival]() mutable {
                    using Kind = GrantOutcome::Kind;
                    // A refused password is reported in full once. Arrivals with RefusedBefore
                    // fall through both branches silently, so several disks do not repeat the
                    // message. The identification is applied below whatever the grant gave.
                    if (arrival.grant.kind == Kind::Refused) {
                        const std::string why = "Wrong password: sudo refused it. Log in again "
                                                "with the right one; until then no disk is "
                                                "granted.";
                        ShowStatus(why);
                        emit loginFailed(StringWithUtf8(why));
                    } else if (!arrival.grant.Ok() && arrival.grant.kind != Kind::RefusedBefore) {
                        ShowStatus("Read access to " + arrival.path +
                                   " could not be granted: " + arrival.grant.reason);
                        emit loginFailed(StringWithUtf8(arrival.grant.reason));
                    }
                    ApplyIdentification(arrival, gDevlist);
                    emit listChanged();
                });
            });
        } else {
            // This task mostly prints, yet it still queues behind earlier ones. Removing the disk
            // directly could overtake an identification that is still running, which would then
            // put a vanished disk back on the list.
            background_.Post([this, notice] {
                PrintDisappeared(notice);
                OnMain([this, notice] {
                    (void)RemoveDisk(notice, gDevlist);
                    emit listChanged();
                });
            });
        }
    }
}

// Tests the fixed node from the options, not the bridge selected in the table. The button stays
// off until the posted result calls UpdateActions, so repeated clicks do not pile up tasks.
void AppDelegate::btnTestIdentify() {
    Button("btnTestIdentify")->setEnabled(false);
    background_.Post([this, node = options_.testDevice] {
        std::string shown;
        if (auto context = OpenCommandContext(node.c_str())) {
            const uint32_t status = IFCmdIdentify(*context);
            ConsolePrintf("Identify test status:\n");
            if (status == 0) {
                ConsolePrintf("Acknowledge status:%02x\n", status);
                shown = "Test Identify on " + node + ": a bridge answered.";
            } else {
                shown = "Test Identify on " + node + ": no bridge answered (status " +
                        HexByte(status) + ").";
            }
            CloseCommandContext(std::move(context));
        } else {
            shown = "Test Identify on " + node + ": the device could not be opened.";
        }
        OnMain([this, shown] {
            ShowStatus(shown);
            UpdateActions();
            emit identifyDone();
        });
    });
}

void AppDelegate::btnShowFwVersion() {
    const auto selected = Selected();
    // Checked again although the button is disabled in these cases, because a disk notice or a
    // starting update can change the state around the click.
    if (!selected || updateRunning_) {
        ShowStatus(updateRunning_ ? "An update is running; wait for it to end."
                                  : "No bridge selected: choose one in the table.");
        return;
    }
    Button("btnShowFwVersion")->setEnabled(false);
    background_.Post([this, path = selected->path] {
        auto context = OpenCommandContext(path.c_str());
        if (!context) {
            // If the device does not open, the field and the row keep their text and versionShown
            // is not emitted; the step only turns the button back on.
            OnMain([this] { UpdateActions(); });
            return;
        }
        // All six registers are read whatever the earlier reads gave; a byte shows only when the
        // bridge delivered it, "--" otherwise.
        const VersionBytes read = ReadVersionBytes(*context);
        ConsolePrintf("Identify test status:\n");
        if (read.last == 0) {
            ConsolePrintf("Acknowledge status:%02x\n", read.last);
        }
        CloseCommandContext(std::move(context));
        OnMain([this, path, text = VersionText(read.bytes)] {
            // Shown only while that bridge is still the one selected.
            if (const auto now = Selected(); now && now->path == path) {
                SetStringValue(tFwversion_, text);
                for (auto& row : rows_) {
                    if (row.path == path) {
                        row.version = text;
                    }
                }
                RenderRows();
            }
            UpdateActions();
            emit versionShown();
        });
    });
}

void AppDelegate::btnSetPath() {
    if (updateRunning_) {
        return;
    }
    const auto chosen = options_.chooseFile(window_);
    if (!chosen) {
        return;
    }
    // One byte is kept for the terminating zero: a path of 1023 bytes is accepted and one of 1024
    // is refused.
    if (chosen->size() >= gsBinFilePath.size()) {
        ShowStatus("The chosen path is " + std::to_string(chosen->size()) +
                   " bytes long; paths of 1024 bytes or more cannot be used. The previous "
                   "choice is kept.");
        return;
    }
    gsFileName = StringWithUtf8(*chosen);
    BinFileName_->setText(gsFileName);
    const std::string bytes = Utf8String(gsFileName);
    // Clearing the whole array first supplies the terminating zero and removes the tail of a
    // longer earlier path. Without it, "/b.bin" copied over "/a/long.bin" would read
    // "/b.binng.bin".
    gsBinFilePath.fill('\0');
    std::memcpy(gsBinFilePath.data(), bytes.data(), bytes.size());
    UpdateActions();
}

void AppDelegate::btnUpdateFw() {
    if (updateRunning_) {
        ShowStatus("An update is running; wait for it to end.");
        return;
    }
    const auto selected = Selected();
    if (!selected) {
        ShowStatus("No bridge selected: choose one in the table.");
        return;
    }
    if (gsBinFilePath[0] == '\0') {
        ShowStatus("Choose a firmware file first.");
        return;
    }
    // The job holds copies of the row and the path, so a later change of the selection or the file
    // does not affect an update that has started.
    Job job;
    job.row = *selected;
    job.request.device = selected->path;
    job.request.image = std::string(gsBinFilePath.data());
    StartJob(std::move(job));
}

void AppDelegate::btnRestore() {
    const auto selected = Selected();
    if (updateRunning_ || !selected || selected->restoreBackup.empty()) {
        return;
    }
    RestoreRow(*selected);
}

// A restore runs through the same job and thread as an update, with the backup as the image to
// write. The restore flag only changes the wording. Both the restore button and the offer in the
// failure dialog come here.
void AppDelegate::RestoreRow(const BridgeRow& row) {
    Job job;
    job.row = row;
    job.restore = true;
    job.request = RestoreRequest(row.path, row.restoreBackup);
    StartJob(std::move(job));
}

void AppDelegate::btnSaveLog() {
    const auto path = options_.chooseLogFile(window_);
    if (!path) {
        return;
    }
    const std::string text = Utf8String(logView_->toPlainText());
    // The "e" in the mode is the glibc flag for close-on-exec, so programs started later do not
    // inherit the file.
    std::FILE* file = std::fopen(path->c_str(), "we");
    const bool written =
        file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Buffered text may reach the disk only at the close, so a full disk can show up here first
    // and the result counts. The close stands apart from the write test so that the file is also
    // closed after a short write.
    const bool closed = file != nullptr && std::fclose(file) == 0;
    ShowStatus(written && closed ? "The log was saved to " + *path + "."
                                 : "The log could not be saved to " + *path + ": " +
                                       std::strerror(errno) + ". Choose another place.");
}

void AppDelegate::btnAbout() {
    QMessageBox::about(window_, tr("About vtxflash-gui"),
                       StringWithUtf8(std::string("vtxflash-gui ") + VTX_VERSION +
                                      "\nReads, backs up and updates the firmware of VTX7740 "
                                      "storage bridges. Disks are only ever read: commands "
                                      "travel as sector reads."));
}

// Runs on the main thread with no update in progress, which its callers make sure of. The shared
// values are reset before the worker starts: a workerDone_ still true from the last run would make
// the new poller stop after its first value.
void AppDelegate::StartJob(Job job) {
    UpdatePro = 0;
    updateRunning_ = true;
    workerDone_ = false;
    updatingPath_ = job.row.path;
    UpdateActions();
    SetDoubleValue(UpdateProgress_, 0.0);
    ShowStage("Reading", 0.0, -1);
    SetRowState(job.row.path, "reading");
    ShowStatus((job.restore ? "Reading " : "Reading ") + job.row.path + " before " +
               (job.restore ? "the restore" : "the update") + " ...");
    // The previous update's threads have ended; assigning joins them.
    worker_ = std::jthread(
        [this, job = std::move(job)](std::stop_token stop) { UpdateFw_Thread(stop, job); });
}

bool AppDelegate::AskFromWorker(std::stop_token stop, const std::string& title,
                                const std::string& text) {
    // Shared between the worker and the posted question. If the worker gives up on a stop while
    // the dialog is open, the promise still exists when the user finally answers, and that answer
    // is simply not read.
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    OnMain([this, answer, title, text] {
        answer->set_value(options_.confirmUpdate(window_, title, text));
    });
    // Waits in steps of 50 ms so that a stop request is noticed. This must not be called on the
    // main thread, which would then wait for a question only it can show.
    while (future.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (stop.stop_requested()) {
            return false; // the window goes: the question is left unanswered, nothing is written
        }
    }
    return future.get();
}

// Runs one job from start to end on the worker. It checks that the device is still the listed one,
// lets RunUpdates do the work through Shell, and turns the result into a log line, a status text
// and perhaps a dialog. Widgets and rows are not touched from here; changes to them are posted
// with OnMain, the last one in a single step that also ends the run.
void AppDelegate::UpdateFw_Thread(std::stop_token stop, Job job) {
    const std::string& device = job.row.path;
    std::string outcome;
    std::string shown;
    std::string earlierNote;
    std::string versionAfter;
    ResultDialog dialog;
    bool success = false;
    bool changed = false;
    // Stage and time left, posted at most every 200 ms; the bar's value comes from the poller
    // while the flash is written.
    auto started = std::chrono::steady_clock::now();
    // Dated one second back, so the first report is not held up by the 200 ms limit.
    auto lastPosted = started - std::chrono::seconds(1);
    std::string stage = "Reading";
    auto report = [&](const std::string& name, double percent, bool barToo) {
        const auto now = std::chrono::steady_clock::now();
        // A new stage is posted at once; only repeated reports within a stage are thinned out.
        // Otherwise a short stage could pass without being shown.
        if (name != stage) {
            stage = name;
        } else if (now - lastPosted < std::chrono::milliseconds(200)) {
            return;
        }
        lastPosted = now;
        const double elapsed = std::chrono::duration<double>(now - started).count();
        // Assumes that the rest goes at the average pace so far: 40 s for the first 25 percent
        // gives 40 * 75 / 25 = 120 s left. Below 5 percent the estimate would jump about, so -1
        // hides it.
        const double left = percent >= 5.0 ? elapsed * (100.0 - percent) / percent : -1.0;
        OnMain([this, name, percent, left, barToo, device] {
            // The cap at 99.9 keeps the bar from looking finished before the outcome is known.
            // Without barToo the bar's value is left to the poller.
            ShowStage(name, barToo ? std::min(percent, 99.9) : -1.0, left);
            SetRowState(device,
                        name == "Reading"
                            ? "reading"
                            : "updating " + std::to_string(static_cast<int>(percent)) + "%");
        });
    };
    // The identity seen when the bridge was listed must still be the device's: a node that now
    // names another disk is never written.
    const auto identity = IdentifyDevice(device);
    if (!identity || identity->Text() != job.row.identity) {
        outcome = "failed: the device changed";
        shown = device + " is no longer the bridge that was listed; nothing was changed. Choose "
                         "the bridge again in the table.";
    } else {
        // The window's side of the one update flow: its bar and stage, its question, its notes.
        struct Shell final : RunShell {
            // Job, report and started are kept as references to objects in UpdateFw_Thread. That
            // holds because the shell is a local there and RunUpdates returns before they go.
            Shell(AppDelegate& self, const Job& job, std::stop_token stop,
                  const std::function<void(const std::string&, double, bool)>& report,
                  std::chrono::steady_clock::time_point& started)
                : self_(self), job_(job), stop_(std::move(stop)), report_(report),
                  started_(started) {}

            // While reading there is no poller yet, so the percentage travels with the report. In
            // the flash stages it goes into UpdatePro for the poller, and the report carries only
            // the stage and the time left. Other stages are ignored.
            void Progress(size_t /*member*/, Stage stage, double percent) override {
                if (stage == Stage::Reading) {
                    report_(StageName(stage), percent, true);
                } else if (stage == Stage::Erasing || stage == Stage::Writing ||
                           stage == Stage::Verifying) {
                    // Called on this worker only: UpdatePro has one writer while the update
                    // runs, and stays below 100 until the outcome is known.
                    UpdatePro = std::min(percent, 99.9);
                    report_(StageName(stage), percent, false);
                }
            }
            // Collects the plan's remarks in notes, which later stand in front of the final status
            // text, and prints them to the log right away, before the user is asked.
            void Prepared(size_t /*member*/, const UpdatePlan& plan) override {
                const std::string& device = job_.row.path;
                imagePath = plan.image.path;
                for (const auto& other : plan.otherBridges) {
                    notes += "Note: " + OtherBridgeNotice(device, other) + ". ";
                }
                if (!notes.empty()) {
                    ConsolePrintf("%s\n", notes.c_str());
                }
                if (plan.earlierUnfinished) {
                    const std::string warning =
                        "Note: " +
                        UnfinishedWarning(device, *plan.earlierUnfinished, plan.earlierUnchecked) +
                        ". ";
                    notes += warning;
                    ConsolePrintf("warning: %s\n", warning.c_str());
                }
                Tell(plan.notices);
            }
            // The engine's notices in the window's words, in the result and the log.
            void Tell(const std::vector<UpdateNotice>& notices) {
                // Used twice: for the notices of the plan, and after the run for those of the
                // report.
                for (const auto& notice : notices) {
                    const std::string words = WindowWords(notice);
                    notes += "Note: " + words + ". ";
                    ConsolePrintf("warning: %s\n", words.c_str());
                }
            }
            // Called on the worker, which blocks until the user answers or a stop is requested;
            // both a No and a stop return false. RunUpdates is given a single request, so the
            // first job is the one in question.
            bool Confirm(const std::vector<const UpdateJob*>& jobs) override {
                const std::string& device = job_.row.path;
                const UpdatePlan& plan = jobs.front()->Plan();
                // Kept for BackedUp, which asks the job for its percentage. Confirm must therefore
                // have run before BackedUp does.
                updateJob_ = jobs.front();
                std::string backupPlace = "no backup is taken";
                if (job_.request.backup == BackupMode::Default) {
                    // A state directory that cannot be determined does not end the run here; its
                    // error goes into the question, so the user decides knowing that there will be
                    // no backup.
                    const auto directory = StateDirectory();
                    backupPlace = directory
                                      ? "a backup of the flash is saved first in " +
                                            (*directory / "backups").string()
                                      : "no backup can be taken: " + directory.error().message;
                }
                const std::string name = std::filesystem::path(plan.image.path).filename().string();
                const std::string question =
                    (job_.restore ? "Write the backup back to this bridge?\n\n"
                                  : "Write this firmware to the bridge?\n\n") +
                    std::string("Bridge: ") + device +
                    (job_.row.model.empty() ? "" : " (" + job_.row.model + ")") +
                    "\nCurrent version: " + plan.currentVersion + "\n" +
                    (job_.restore ? "Backup: " : "Image: ") + name + ", " +
                    std::to_string(plan.image.fileSize) + " bytes, CRC-32 " + plan.image.crc32 +
                    "\nSectors to change: " + std::to_string(plan.sectors.size()) + " of " +
                    std::to_string(plan.regionSectors) + "\nBackup: " + backupPlace +
                    "\n\nDo not unplug or power off the bridge until it is done.";
                // Captures the delegate and a copy of the path, not this shell, which lives on the
                // worker's stack and may be gone when the main thread gets to the step.
                self_.OnMain([delegate = &self_, device] {
                    delegate->ShowStage("Waiting for your answer", -1, -1);
                    delegate->ShowStatus("Update " + device + "? Answer the question to go on.");
                    delegate->SetRowState(device, "waiting");
                });
                return self_.AskFromWorker(
                    stop_, job_.restore ? "Restore the backup?" : "Update the firmware?", question);
            }
            std::stop_token BeginChanges(const std::vector<std::string>& /*devices*/) override {
                // From here on a failure is worded as a failed update, and a cancellation no
                // longer counts as a plain "cancelled".
                changing = true;
                self_.OnMain([delegate = &self_, device = job_.row.path] {
                    delegate->ShowStage("Backing up", -1, -1);
                    delegate->ShowStatus(
                        "Updating " + device +
                        ": do not unplug or power off the bridge until it is done.");
                    delegate->SetRowState(device, "backing up");
                });
                return stop_;
            }
            void BackedUp(size_t /*member*/, const std::string& /*path*/) override {
                // The clock starts again so that the slow reading and the wait for the user's
                // answer do not stretch the estimate for the writing.
                started_ = std::chrono::steady_clock::now(); // time left counts the write
                // The job's one percent goes on from the read: the bar never goes back.
                UpdatePro = updateJob_->Percent();
                // The poller is started on the main thread, where poller_ is otherwise used, and
                // after UpdatePro has its value, so the first number it shows is the job's own.
                self_.OnMain([delegate = &self_] {
                    // The poller shows the value the engine gives while it writes.
                    delegate->poller_ = std::jthread(
                        [delegate](std::stop_token token) { delegate->UpdateBar_Thread(token); });
                });
                self_.pollerRunning_ = true;
            }

            AppDelegate& self_;
            const Job& job_;
            std::stop_token stop_;
            const std::function<void(const std::string&, double, bool)>& report_;
            std::chrono::steady_clock::time_point& started_;
            const UpdateJob* updateJob_ = nullptr;
            std::string imagePath;
            std::string notes;
            bool changing = false; // past the question
        };
        // Shell keeps a reference to a std::function. Passing the lambda itself would create a
        // temporary that is gone after the constructor, so the function object needs a name that
        // outlives the shell.
        const std::function<void(const std::string&, double, bool)> reportFn = report;
        Shell shell(*this, job, stop, reportFn, started);
        const RunResult run = RunUpdates(SystemDevices(), {job.request}, shell).front();
        if (run.report) {
            shell.Tell(run.report->notices);
        }
        earlierNote = shell.notes;
        if (!run.report) {
            const Error error = run.error.value_or(Error{ErrorKind::Internal, 0, "not run"});
            if (error.kind == ErrorKind::Cancelled && !shell.changing) {
                outcome = "cancelled";
                shown = "Cancelled: nothing was written to " + device + ".";
            } else if (shell.changing) {
                outcome = "failed: " + error.message;
                shown = "Update FAILED: " + error.message + " Nothing was changed.";
            } else {
                outcome = "failed: " + error.message;
                shown = (job.restore ? "Restore FAILED: " : "Update FAILED: ") + error.message;
            }
        } else if (!shell.changing) {
            // The flash held the image: the run is recorded, nothing was written.
            outcome = "unchanged";
            success = true;
            versionAfter = run.report->versionAfter;
            shown = device + " already holds " + shell.imagePath +
                    "; nothing was written and no backup was taken.";
        } else {
            const UpdateReport& result = *run.report;
            success = OutcomeExitCode(result.outcome) == 0;
            // A sector left broken counts as a change even if none was completed: the flash no
            // longer holds what it did before.
            changed = !result.completed.empty() || result.brokenSector.has_value();
            if (success) {
                // Exactly 100 tells the poller to show it and end. It has to be stored before
                // workerDone_ is set, since the poller takes the value it reads after that flag as
                // the last one.
                UpdatePro = 100.0;
            }
            versionAfter = result.versionAfter;
            outcome = std::string(OutcomeToken(result.outcome)) +
                      (result.message.empty() ? "" : ": " + result.message);
            shown = result.Headline();
            if (success && !result.backup.empty()) {
                shown += " Backup of the old flash: " + result.backup + ".";
            }
            // Only a run that reached the flash stage and failed fills the dialog. In the other
            // cases its text stays empty, and that is what keeps the dialog from opening at the
            // end.
            if (!success) {
                dialog.title = job.restore ? "Restore failed" : "Update failed";
                dialog.text = result.Headline();
                if (const std::string state = result.FlashState(); !state.empty()) {
                    dialog.text += "\n\n" + state + "\n\n" + result.RestoreAdvice();
                    dialog.restoreBackup = result.restoreBackup;
                }
            }
        }
    }
    ConsolePrintf("Fw update test status:%s\n", outcome.c_str());
    workerDone_ = true;
    shown = earlierNote + shown;
    OnMain([this, shown, success, changed, outcome, versionAfter, dialog, device] {
        // Cleared before anything else in this step, so that UpdateActions turns the buttons back
        // on, eventFilter lets the window close, and a restore can start from here.
        updateRunning_ = false;
        updatingPath_.clear();
        ShowStatus(shown);
        UpdateProgress_->setFormat(QStringLiteral("%p%"));
        // Goes back to 0 only when the flash was left as it was. After a failure part way, the bar
        // stays where the writing stopped.
        if (!changed && !success) {
            SetDoubleValue(UpdateProgress_, 0.0);
        }
        for (auto& row : rows_) {
            if (row.path == device) {
                if (!versionAfter.empty()) {
                    row.version = versionAfter;
                }
                row.state = success || outcome == "cancelled" ? "ready"
                            : changed                         ? "failed, flash mixed"
                                                              : "failed, unchanged";
                // After a success there is nothing left to undo, so the restore button goes off. A
                // failure that names no backup leaves an earlier one in place.
                if (success) {
                    row.restoreBackup.clear();
                } else if (!dialog.restoreBackup.empty()) {
                    row.restoreBackup = dialog.restoreBackup;
                }
            }
        }
        if (const auto selected = Selected();
            selected && selected->path == device && !versionAfter.empty()) {
            SetStringValue(tFwversion_, versionAfter);
        }
        RenderRows();
        UpdateActions();
        emit updateFinished(success);
        // A failure or a stop is told in a dialog too, before a window that is closing goes.
        const bool restore = !dialog.text.empty() && options_.showResult(window_, dialog);
        if (closeAfterUpdate_) {
            // The user asked to close: a restore offered meanwhile is left to the command
            // line, whose command the dialog showed.
            closeAfterUpdate_ = false;
            // This close passes through eventFilter without a question, because updateRunning_ is
            // already false.
            window_->close();
            return;
        }
        if (restore) {
            // The row is looked up again because the dialog ran an event loop, in which rows_ may
            // have been rebuilt. If the bridge has left meanwhile, no restore starts.
            for (const auto& row : rows_) {
                if (row.path == device && !row.restoreBackup.empty()) {
                    RestoreRow(row);
                    break;
                }
            }
        }
    });
}
// Copies UpdatePro to the bar from its own thread, one value at a time. It waits until the main
// thread has shown a value before it reads the next, so a busy window gets fewer updates rather
// than a growing queue of them.
void AppDelegate::UpdateBar_Thread(std::stop_token stop) {
    auto show = [&](double value) {
        uint64_t ticket = 0;
        {
            std::scoped_lock lock(shownMutex_);
            // Numbers each value handed over. The main thread writes the number back to shown_,
            // and the wait ends when shown_ has reached it, so an older confirmation cannot be
            // mistaken for this one.
            ticket = ++handed_;
        }
        OnMain([this, value, ticket] {
            SetDoubleValue(UpdateProgress_, value);
            {
                std::scoped_lock lock(shownMutex_);
                shown_ = ticket;
            }
            shownChanged_.notify_all();
        });
        std::unique_lock lock(shownMutex_);
        // False means that a stop was requested before the value was shown, as when the window
        // goes away and the queued step will not run.
        return shownChanged_.wait(lock, stop, [&] { return shown_ >= ticket; });
    };
    for (;;) {
        // Read whether the worker has ended before the value, so that the value shown last is
        // the worker's last.
        const bool ended = workerDone_;
        const double value = UpdatePro.load();
        if (!show(value)) {
            break; // the window is going
        }
        // Ends right after it showed exactly 100, or showed the last value of an ended worker.
        if (value == 100.0 || ended) {
            break;
        }
        // A short pause between reads; the real pace is set by show, which waits for the main
        // thread.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (UpdatePro.load() > 100.0) {
            break;
        }
    }
    pollerRunning_ = false;
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
    // Holds back a close only while an update runs; other events, and a close at rest, go on to
    // the window. Returning true here means that the window does not see the event.
    if (watched == window_ && event->type() == QEvent::Close && updateRunning_) {
        // Once the user has agreed to stop, further attempts to close are ignored without asking
        // again.
        if (!closeAfterUpdate_) {
            const bool stop = options_.confirmStop(window_);
            // Read again because the dialog's event loop may have run the worker's last step.
            // Treating the update as still running would set closeAfterUpdate_ with no worker left
            // to act on it.
            if (!updateRunning_) {
                // It ended while the question was open: its outcome is in the log and on the
                // console, and the window closes as asked, or stays with the outcome shown.
                if (stop) {
                    return QObject::eventFilter(watched, event);
                }
                event->ignore();
                return true;
            }
            if (stop) {
                // Read by the worker's last step, which then closes the window itself. The stop
                // request reaches the engine through the token that BeginChanges returned, and
                // AskFromWorker through the same token if the question is still open.
                closeAfterUpdate_ = true;
                ShowStatus("Stopping after the current sector is written and verified ...");
                worker_.request_stop();
            }
        }
        event->ignore(); // closes when the worker has ended
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace vtx::gui

namespace vtx::gui {

// The Ui object only builds the widgets and is dropped on return; the widgets belong to the window
// as its children. AppDelegate therefore finds them by object name rather than through Ui members.
std::unique_ptr<QMainWindow> MakeMainWindow() {
    auto window = std::make_unique<QMainWindow>();
    auto ui = std::make_unique<Ui::MainWindow>();
    ui->setupUi(window.get());
    return window;
}

} // namespace vtx::gui
