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

#include <QCloseEvent>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace vtx::gui {

QString gsFileName;
std::array<char, 1024> gsBinFilePath{};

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
              task();
          }
      }) {}

SerialWorker::~SerialWorker() {
    thread_.request_stop();
}

void SerialWorker::Post(std::function<void()> task) {
    {
        std::scoped_lock lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

namespace {

bool StopAskedOnAStandardDialog(QWidget* parent) {
    return QMessageBox::question(parent, QObject::tr("Update running"),
                                 QObject::tr("A firmware update is running. Stop it after the "
                                             "current sector is written and verified, and close?"),
                                 QMessageBox::Yes | QMessageBox::No,
                                 QMessageBox::No) == QMessageBox::Yes;
}

} // namespace

AppDelegate::AppDelegate(QMainWindow* window, GuiOptions options)
    : window_(window), options_(std::move(options)), login_(gDevlist, options_.startWatch) {
    tFwversion_ = window->findChild<QLineEdit*>("tFwversion");
    BinFileName_ = window->findChild<QLineEdit*>("BinFileName");
    edtPassword_ = window->findChild<QLineEdit*>("edtPassword");
    UpdateProgress_ = window->findChild<QProgressBar*>("UpdateProgress");
    statusLine_ = window->findChild<QLabel*>("statusLine");
    if (!options_.confirmStop) {
        options_.confirmStop = StopAskedOnAStandardDialog;
    }
    connect(Button("btnLogin"), &QPushButton::clicked, this, &AppDelegate::btnLogin);
    connect(Button("btnTestIdentify"), &QPushButton::clicked, this, &AppDelegate::btnTestIdentify);
    connect(Button("btnShowFwVersion"), &QPushButton::clicked, this,
            &AppDelegate::btnShowFwVersion);
    connect(Button("btnSetPath"), &QPushButton::clicked, this, &AppDelegate::btnSetPath);
    connect(Button("btnUpdateFw"), &QPushButton::clicked, this, &AppDelegate::btnUpdateFw);
    window->installEventFilter(this);
    SetDoubleValue(UpdateProgress_, 0.0);
}

AppDelegate::~AppDelegate() {
    window_->removeEventFilter(this);
    // The threads end before anything they use: an update stops after its current sector.
    worker_.request_stop();
    poller_.request_stop();
    shownChanged_.notify_all();
}

QPushButton* AppDelegate::Button(const char* name) const {
    return window_->findChild<QPushButton*>(name);
}

void AppDelegate::OnMain(std::function<void()> apply) {
    QMetaObject::invokeMethod(this, std::move(apply), Qt::QueuedConnection);
}

void AppDelegate::ShowStatus(const std::string& text) {
    statusLine_->setText(StringWithUtf8(text));
}

void AppDelegate::applicationDidFinishLaunching() {
    gDevlist.Clear();
}

void AppDelegate::btnLogin() {
    // The password goes from the field into locked memory; the field is emptied.
    const std::string typed = StringValue(edtPassword_);
    if (typed.size() > AccessGrant::kLongestPassword) {
        ShowStatus("The password is longer than 39 bytes; it was not taken and no watch was "
                   "started.");
        return;
    }
    auto password = std::make_shared<SecretBuffer>();
    password->Assign(typed);
    ::explicit_bzero(const_cast<char*>(typed.data()), typed.size());
    edtPassword_->clear();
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
            auto notifier =
                std::make_unique<QSocketNotifier>(watch->Fd(), QSocketNotifier::Read, this);
            connect(notifier.get(), &QSocketNotifier::activated, this,
                    [this, watch] { OnDiskNotices(*watch); });
            notifiers_.push_back(std::move(notifier));
            OnDiskNotices(*watch); // the disks already attached
        });
    });
}

void AppDelegate::OnDiskNotices(DiskWatch& watch) {
    for (auto& notice : watch.Take()) {
        if (notice.kind == DiskNotice::Kind::Appeared) {
            background_.Post([this, notice] {
                Arrival arrival = IdentifyArrival(notice, login_.Grant());
                if (arrival.path.empty()) {
                    return;
                }
                OnMain([this, arrival]() mutable {
                    ApplyIdentification(arrival, gDevlist);
                    emit listChanged();
                });
            });
        } else {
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

void AppDelegate::btnTestIdentify() {
    Button("btnTestIdentify")->setEnabled(false);
    background_.Post([this, node = options_.testDevice] {
        if (auto context = OpenCommandContext(node.c_str())) {
            const uint32_t status = IFCmdIdentify(*context);
            ConsolePrintf("Identify test status:\n");
            if (status == 0) {
                ConsolePrintf("Acknowledge status:%02x\n", status);
            }
            CloseCommandContext(std::move(context));
        }
        OnMain([this] {
            Button("btnTestIdentify")->setEnabled(true);
            emit identifyDone();
        });
    });
}

void AppDelegate::btnShowFwVersion() {
    if (gDevlist.Count() == 0) {
        return;
    }
    Button("btnShowFwVersion")->setEnabled(false);
    background_.Post([this, path = gDevlist.Entry(0)] {
        auto context = OpenCommandContext(path.c_str());
        if (!context) {
            OnMain([this] { Button("btnShowFwVersion")->setEnabled(true); });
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
        OnMain([this, text = VersionText(read.bytes)] {
            SetStringValue(tFwversion_, text);
            Button("btnShowFwVersion")->setEnabled(true);
            emit versionShown();
        });
    });
}

void AppDelegate::btnSetPath() {
    const auto chosen = options_.chooseFile(window_);
    if (!chosen) {
        return;
    }
    if (chosen->size() >= gsBinFilePath.size()) {
        ShowStatus("The chosen path is " + std::to_string(chosen->size()) +
                   " bytes long; paths of 1024 bytes or more cannot be used. The previous "
                   "choice is kept.");
        return;
    }
    gsFileName = StringWithUtf8(*chosen);
    BinFileName_->setText(gsFileName);
    const std::string bytes = Utf8String(gsFileName);
    gsBinFilePath.fill('\0');
    std::memcpy(gsBinFilePath.data(), bytes.data(), bytes.size());
}

void AppDelegate::btnUpdateFw() {
    if (gDevlist.Count() == 0) {
        return;
    }
    if (updateRunning_) {
        ShowStatus("An update is running; wait for it to end.");
        return;
    }
    UpdatePro = 0;
    std::string device = gDevlist.Entry(0);
    std::string image(gsBinFilePath.data());
    updateRunning_ = true;
    workerDone_ = false;
    pollerRunning_ = true;
    Button("btnUpdateFw")->setEnabled(false);
    SetDoubleValue(UpdateProgress_, 0.0);
    ShowStatus("Updating " + device + " ...");
    // Both threads of the previous update have ended; assigning joins them.
    worker_ = std::jthread([this, device = std::move(device), image = std::move(image)](
                               std::stop_token stop) { UpdateFw_Thread(stop, device, image); });
    poller_ = std::jthread([this](std::stop_token stop) { UpdateBar_Thread(stop); });
}

void AppDelegate::UpdateFw_Thread(std::stop_token stop, std::string device, std::string image) {
    UpdateRequest request;
    request.device = device;
    request.image = image;
    std::string outcome;
    std::string shown;
    std::string earlierNote;
    bool success = false;
    auto prepared = UpdateJob::Prepare(KernelDevices(), request, nullptr);
    if (!prepared) {
        outcome = "failed: " + prepared.error().message;
        shown = "Update FAILED: " + prepared.error().message;
    } else {
        UpdateJob& job = **prepared;
        // An earlier update of this bridge that did not finish is named on the console and in
        // the window, as the command line warns about it.
        if (job.Plan().earlierUnfinished) {
            earlierNote =
                "Note: " + UnfinishedWarning(device, *job.Plan().earlierUnfinished) + ". ";
            ConsolePrintf("warning: %s\n", earlierNote.c_str());
        }
        auto backup = job.Backup();
        if (!backup) {
            outcome = "failed: " + backup.error().message;
            shown = "Update FAILED: " + backup.error().message + " Nothing was changed.";
        } else {
            // The engine calls this on this thread only: UpdatePro has one writer while the
            // update runs, and stays below 100 until the outcome is known.
            const UpdateReport report = job.Apply(stop, [](const FlashProgress& progress) {
                UpdatePro = std::min(progress.percent, 99.9);
            });
            success = OutcomeExitCode(report.outcome) == 0;
            if (success) {
                UpdatePro = 100.0;
            }
            outcome = std::string(OutcomeToken(report.outcome)) +
                      (report.message.empty() ? "" : ": " + report.message);
            shown = report.Headline();
            if (const std::string state = report.FlashState(); !state.empty()) {
                shown += ". " + state + " " + report.RestoreAdvice();
            }
            if (success && !report.backup.empty()) {
                shown += " Backup of the old flash: " + report.backup + ".";
            }
        }
    }
    ConsolePrintf("Fw update test status:%s\n", outcome.c_str());
    workerDone_ = true;
    shown = earlierNote + shown;
    OnMain([this, shown, success] {
        updateRunning_ = false;
        Button("btnUpdateFw")->setEnabled(true);
        ShowStatus(shown);
        emit updateFinished(success);
        if (closeAfterUpdate_) {
            window_->close();
        }
    });
}

void AppDelegate::UpdateBar_Thread(std::stop_token stop) {
    auto show = [&](double value) {
        uint64_t ticket = 0;
        {
            std::scoped_lock lock(shownMutex_);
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
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        if (UpdatePro.load() > 100.0) {
            break;
        }
    }
    pollerRunning_ = false;
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Close && updateRunning_) {
        if (!closeAfterUpdate_ && options_.confirmStop(window_)) {
            closeAfterUpdate_ = true;
            ShowStatus("Stopping after the current sector is written and verified ...");
            worker_.request_stop();
        }
        event->ignore(); // closes when the worker has ended
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace vtx::gui

namespace vtx::gui {

std::unique_ptr<QMainWindow> MakeMainWindow() {
    auto window = std::make_unique<QMainWindow>();
    auto ui = std::make_unique<Ui::MainWindow>();
    ui->setupUi(window.get());
    return window;
}

} // namespace vtx::gui
