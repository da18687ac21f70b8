// The main window: the table of bridges, the five actions (login, test Identify, firmware version,
// choose file, update), restore, the log and about. It owns its form (Ui::MainWindow), its device
// list and its bridge model; the work that talks to a disk runs on the background worker or in the
// update controller, so the window never waits for a bridge, and every question it asks is opened
// without a nested event loop. The status line tells the selected bridge's state; messages of the
// window itself go to the status bar and the log.
//
// main_window.cpp: the table, the selection, the status; main_window_actions.cpp: the actions
// that do not change a flash; main_window_update.cpp: update, restore and closing during one.
#pragma once

#include "discovery/device_list.hpp"
#include "discovery/discovery.hpp"
#include "discovery/disk_watch.hpp"
#include "discovery/udisks.hpp"
#include "gui/bridge_table_model.hpp"
#include "gui/dialogs.hpp"
#include "gui/log_pane.hpp"
#include "gui/login_controller.hpp"
#include "gui/serial_worker.hpp"
#include "gui/update_controller.hpp"
#include "protocol/device_access.hpp"
#include "update/config.hpp"
#include "update/state.hpp"

#include <QMainWindow>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace Ui {
class MainWindow;
}

namespace vtx::gui {

struct WindowOptions {
    std::string testDevice = "/dev/sdb"; // the test Identify's fixed node
    Dialogs dialogs;                     // empty ones are the standard dialogs
    // Where bridges are opened; none for the kernel's device nodes with udev's tags.
    const DeviceAccess* devices = nullptr;
    // Model and serial of a listed disk, as the table shows them; none for udev's.
    std::function<std::pair<std::string, std::string>(const std::string& path)> describe;
    DiskLogin::WatchStarter startWatch = StartDiskWatch;
    // A program that stands in for sudo in the access grant (tests); empty for sudo itself.
    std::string grantProgram;
    // Whether udisksd answers, asked once when the window opens as a user (or with a grant
    // program): then disks open through udisks2 and no password field is shown.
    std::function<bool()> udisksAnswers = UdisksAnswers;
    // The command-line tool whose commands the support bundle runs; empty: vtxflash beside the
    // window's own program, or on the PATH.
    std::string reportProgram;
    // The images this machine may write (the configuration's): an update of another is refused
    // before its question.
    ImagePolicy images;
    // Where the histories and backups are (the environment's, as main resolves it).
    StateLocations state;
};

class MainWindow final : public QMainWindow {
    Q_OBJECT

  public:
    explicit MainWindow(WindowOptions options = {}, QWidget* parent = nullptr);
    ~MainWindow() override;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    [[nodiscard]] const Ui::MainWindow& Form() const { return *ui_; }
    [[nodiscard]] const BridgeTableModel& Bridges() const { return model_; }
    // The disks the window lists: its logins' watches fill it (tests add to it directly).
    [[nodiscard]] DeviceList& Listed() { return list_; }
    // The bridge the actions act on, or none.
    [[nodiscard]] std::optional<BridgeRow> Selected() const;
    [[nodiscard]] bool UpdateRunning() const { return updates_.Running(); }
    [[nodiscard]] bool UpdateWorkerBusy() const { return updates_.WorkerBusy(); }
    [[nodiscard]] const std::string& FirmwareFile() const { return firmwareFile_; }
    // The bar's value as a percentage, with its fraction.
    [[nodiscard]] double Progress() const;

  public slots:
    void login();
    void testIdentify();
    void showVersion();
    void chooseFile();
    void update();
    void restore();
    void saveLog();
    // Help > Save a Report for a Bug: the support bundle of the selected bridge, as `vtxflash
    // report` writes it, into a new file the user chooses; the window goes on meanwhile.
    void saveReport();
    void about();
    // Brings the table in line with the device list: rows of bridges that left go, new ones come
    // (their versions read on the worker), the selection follows the bridge, never the row index.
    void refreshDevices();
    // Asked to end from outside (SIGTERM, SIGHUP, SIGINT): closes as "Stop and close" does, after
    // the current sector of a running update, without waiting for anyone to dismiss a dialog, so
    // the process ends and takes back every right it granted.
    void endOnRequest();
    // Selects the row of this index (as a click does).
    void selectRow(int row);

  signals:
    void updateFinished(bool success);
    void versionShown();
    void identifyDone();
    void loginFailed(const QString& why);
    void reportDone(bool written);

  protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    // The login's route: udisks2 (no password field) or the sudo grant.
    void ShowLoginRoute(bool udisks);
    void ClearBar();
    void StartTask(UpdateTask task);
    void OnProgress(Stage stage, double percent, double secondsLeft);
    void OnFinished(const UpdateResult& result);
    void OnSelectionChanged();
    void ReadVersion(const BridgeRow& row);
    // The status line: the selected bridge's state and what was last told of it. One line that
    // never moves the buttons: elided to the label's width, the whole text as its tooltip (and
    // in the log, where every told text goes).
    void ShowStatus();
    void SetStatus(const QString& text);
    void FitStatus();
    // Tells of a bridge: kept with its row, shown while it is selected, and logged.
    void Tell(const std::string& key, const QString& text);
    // A message of the window itself (a login, a file, the log): the status bar and the log.
    void Message(const QString& text);
    // A line of the window's own log (the console lines of its actions).
    void LogLine(const QString& text);
    void UpdateActions();
    void SetBar(double percent, const QString& format);
    // The bar as a row's last update left it: its percent while it runs or once it stopped, 100
    // after a success, empty otherwise.
    void ShowBarOf(const BridgeRow& row);
    [[nodiscard]] static int BarSteps();
    void ConnectUpdates();
    // After the result dialog (if any) was answered: a restore asked for, or the close chosen.
    void AfterResult(bool restoreAsked);
    // Runs apply on the main thread later, unless the window is gone by then.
    void OnMain(std::function<void()> apply);

    // First, so it goes last: the workers' calls to udisksd end once the window goes.
    BusStop busStop_;
    WindowOptions options_;
    SystemDevices systemDevices_; // the machine's, unless the options name other devices
    const DeviceAccess& devices_;
    std::unique_ptr<Ui::MainWindow> ui_;
    BridgeTableModel model_;
    QString statusText_; // the whole status line, before eliding
    LogPane log_;
    std::string selectedKey_; // the row the actions act on; "" for none
    // Once the selected bridge went, nothing is selected for the user until they choose again,
    // so nothing is ever done to another bridge in its place.
    bool selectionLost_ = false;
    std::string firmwareFile_;
    double shownPercent_ = 0.0;
    bool closeWhenDone_ = false; // the user chose to close once the run has ended
    bool closeAsked_ = false;    // the question on closing is open
    bool endRequested_ = false;  // ended from outside: no dialog waits for an answer
    DeviceList list_;
    SerialWorker reporter_; // the support bundle, which runs the tool's commands

    // Declared last, in this order: the update's worker ends first, then the background worker,
    // while the login and everything they use still exist.
    LoginController login_;
    UpdateController updates_;
    SerialWorker background_;
};

} // namespace vtx::gui
