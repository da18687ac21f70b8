// The window's controller (created after the window and destroyed before it): its five outlets, its
// actions (login, test Identify, firmware version, choose file, update; restore, the log, about),
// the table of bridges, and the update worker and progress poller threads.
#pragma once

#include "discovery/access_grant.hpp"
#include "discovery/disk_watch.hpp"
#include "discovery/login.hpp"
#include "gui/toolkit.hpp"
#include "update/update_job.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QObject>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSocketNotifier>
#include <QString>
#include <QTableWidget>

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// The end of an update or a restore as the window shows it in its dialog.
struct ResultDialog {
    std::string title;
    std::string text;          // what happened and what the flash holds
    std::string restoreBackup; // offered by a Restore button when not empty
};

struct GuiOptions {
    std::string testDevice = "/dev/sdb"; // the test Identify's fixed node
    FileChooser chooseFile = RunOpenPanel;
    // Asked when the window is closed during an update; true stops it after the current sector.
    std::function<bool(QWidget* parent)> confirmStop;
    // Asked before anything is written: the question names the bridge, its version, the image, the
    // sectors to change and the backup. True goes on; the default answer is no.
    std::function<bool(QWidget* parent, const std::string& title, const std::string& question)>
        confirmUpdate;
    // Shown after a failure or a stop; true when the user asked to restore the backup.
    std::function<bool(QWidget* parent, const ResultDialog& result)> showResult;
    // Where the log is saved; none when the user cancelled.
    FileChooser chooseLogFile;
    std::function<std::expected<std::unique_ptr<DiskWatch>, Error>()> startWatch = StartDiskWatch;
    // A program that stands in for sudo in the access grant (tests); empty for sudo itself.
    std::string grantProgram;
};

// One bridge of the device list as the table shows it.
struct BridgeRow {
    std::string path;
    std::string identity; // DeviceIdentity::Text() when it was listed; actions check it again
    std::string model;
    std::string serial;
    std::string version; // "" while it is being read
    std::string state;   // ready, reading, updating N%, unfinished earlier update, failed, ...
    std::string restoreBackup; // the backup to restore after an unfinished earlier update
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
    [[nodiscard]] QTableWidget* deviceTable() const { return deviceTable_; }
    [[nodiscard]] QPlainTextEdit* logView() const { return logView_; }
    [[nodiscard]] QPushButton* Button(const char* name) const;
    // The bridge the actions act on: its row, or none.
    [[nodiscard]] std::optional<BridgeRow> Selected() const;
    [[nodiscard]] const std::vector<BridgeRow>& Rows() const { return rows_; }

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
    void btnRestore();
    void btnSaveLog();
    void btnAbout();
    // Brings the table in line with the device list: rows of bridges that left go, new ones come
    // (their versions read on the worker), the selection follows the bridge, never the index.
    void RefreshDevices();

  signals:
    void updateFinished(bool success);
    void versionShown();
    void identifyDone();
    void listChanged();
    void rowsChanged();
    void loginFailed(QString why);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // What the update worker runs: an update of the selected bridge, or a restore of a backup.
    struct Job {
        BridgeRow row;
        UpdateRequest request;
        bool restore = false;
    };
    void StartJob(Job job);
    void RestoreRow(const BridgeRow& row);
    void UpdateFw_Thread(std::stop_token stop, Job job);
    void UpdateBar_Thread(std::stop_token stop);
    void OnDiskNotices(DiskWatch& watch);
    void ShowStatus(const std::string& text);
    void ShowStage(const std::string& stage, double percent, double secondsLeft);
    void UpdateActions();
    void SetRowState(const std::string& path, const std::string& state);
    void RenderRows();
    void ReadRowVersion(const std::string& path);
    void AppendLog(std::string_view text);
    // Asks on the main thread from the worker and waits for the answer; false when the window
    // goes meanwhile.
    bool AskFromWorker(std::stop_token stop, const std::string& title, const std::string& text);
    // Runs on the main thread later, unless this controller is gone by then.
    void OnMain(std::function<void()> apply);

    QMainWindow* window_;
    QLineEdit* tFwversion_;
    QLineEdit* BinFileName_;
    QLineEdit* edtPassword_;
    QProgressBar* UpdateProgress_;
    QLabel* statusLine_;
    QTableWidget* deviceTable_;
    QPlainTextEdit* logView_;
    GuiOptions options_;

    std::vector<BridgeRow> rows_;
    std::string selectedPath_;
    std::string selectedIdentity_;
    // Once the selected bridge went, nothing is selected for the user until they choose again,
    // so nothing is ever done to another bridge in its place.
    bool selectionLost_ = false;
    std::string updatingPath_;

    // Console lines on their way to the log pane, from any thread.
    struct LogQueue;
    std::shared_ptr<LogQueue> logQueue_;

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
