// The window's controller (created after the window and destroyed before it): its five outlets, its
// actions (login, test Identify, firmware version, choose file, update) and the update worker and
// progress poller threads.
#pragma once

#include "discovery/access_grant.hpp"
#include "discovery/disk_watch.hpp"
#include "discovery/login.hpp"
#include "gui/toolkit.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QObject>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QString>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Ui {
class MainWindow;
}

namespace vtx::gui {

// The chosen firmware file: the path as a string object, and the same path as UTF-8 bytes in a
// 1024-byte field that the update worker copies.
extern QString gsFileName;
extern std::array<char, 1024> gsBinFilePath;

// One thread that runs background work in order; what a task hands back to the window is applied
// on the main thread in the same order. Pending tasks are dropped when it goes; a running one is
// waited for.
class SerialWorker {
  public:
    SerialWorker();
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;
    void Post(std::function<void()> task);

  private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> tasks_;
    std::jthread thread_;
};

// The main window as the interface resource describes it: the controls the outlets point to and
// the five buttons, found by their object names.
[[nodiscard]] std::unique_ptr<QMainWindow> MakeMainWindow();

struct GuiOptions {
    std::string testDevice = "/dev/sdb"; // the test Identify's fixed node
    FileChooser chooseFile = RunOpenPanel;
    // Asked when the window is closed during an update; true stops it after the current sector.
    std::function<bool(QWidget* parent)> confirmStop;
    std::function<std::expected<std::unique_ptr<DiskWatch>, Error>()> startWatch = StartDiskWatch;
};

class AppDelegate : public QObject {
    Q_OBJECT

  public:
    AppDelegate(QMainWindow* window, GuiOptions options);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Outlets: controls that the window owns.
    [[nodiscard]] QMainWindow* window() const { return window_; }
    [[nodiscard]] QLineEdit* tFwversion() const { return tFwversion_; }
    [[nodiscard]] QLineEdit* BinFileName() const { return BinFileName_; }
    [[nodiscard]] QLineEdit* edtPassword() const { return edtPassword_; }
    [[nodiscard]] QProgressBar* UpdateProgress() const { return UpdateProgress_; }
    void setWindow(QMainWindow* window) { window_ = window; }
    void setTFwversion(QLineEdit* field) { tFwversion_ = field; }
    void setBinFileName(QLineEdit* field) { BinFileName_ = field; }
    void setEdtPassword(QLineEdit* field) { edtPassword_ = field; }
    void setUpdateProgress(QProgressBar* bar) { UpdateProgress_ = bar; }
    [[nodiscard]] QLabel* statusLine() const { return statusLine_; }
    [[nodiscard]] QPushButton* Button(const char* name) const;

    void applicationDidFinishLaunching();
    [[nodiscard]] static bool applicationShouldTerminateAfterLastWindowClosed() { return true; }

    [[nodiscard]] bool UpdateRunning() const { return updateRunning_; }
    [[nodiscard]] bool PollerRunning() const { return pollerRunning_; }

  public slots:
    void btnLogin();
    void btnTestIdentify();
    void btnShowFwVersion();
    void btnSetPath();
    void btnUpdateFw();

  signals:
    void updateFinished(bool success);
    void versionShown();
    void identifyDone();
    void listChanged();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void UpdateFw_Thread(std::stop_token stop, std::string device, std::string image);
    void UpdateBar_Thread(std::stop_token stop);
    void OnDiskNotices(DiskWatch& watch);
    void ShowStatus(const std::string& text);
    // Runs on the main thread later, unless this controller is gone by then.
    void OnMain(std::function<void()> apply);

    QMainWindow* window_;
    QLineEdit* tFwversion_;
    QLineEdit* BinFileName_;
    QLineEdit* edtPassword_;
    QProgressBar* UpdateProgress_;
    QLabel* statusLine_;
    GuiOptions options_;

    // The shared login: its password, grant and watches are touched only on the background
    // worker; the watches' notices are taken on the main thread once a watch has started.
    DiskLogin login_;
    std::vector<std::unique_ptr<QSocketNotifier>> notifiers_;

    std::atomic<bool> updateRunning_{false};
    std::atomic<bool> pollerRunning_{false};
    std::atomic<bool> workerDone_{true};
    bool closeAfterUpdate_ = false;
    // The poller waits until the main thread has set each value it handed over.
    std::mutex shownMutex_;
    std::condition_variable_any shownChanged_;
    uint64_t handed_ = 0;
    uint64_t shown_ = 0;

    // Declared last: they end first, while everything they use still exists.
    std::jthread poller_;
    std::jthread worker_;
    SerialWorker background_;
};

} // namespace vtx::gui
