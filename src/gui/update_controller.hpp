// The window's update and restore of one bridge: the one update flow in its two halves on a
// worker thread, told to the window through signals. The worker never waits for the main thread:
// the first half prepares and ends with the question (a signal); the answer (the confirm slot)
// starts the second half, or declines. Progress and the end arrive as queued calls.
#pragma once

#include "gui/bridge_table_model.hpp"
#include "gui/dialogs.hpp"
#include "protocol/device_access.hpp"
#include "update/update_runner.hpp"

#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <variant>

namespace vtx::gui {

// What the window asks the controller to run.
struct UpdateTask {
    BridgeRow row; // the bridge as it was listed; its identity is checked again before anything
    JobRequest request;
    [[nodiscard]] bool Restores() const { return std::holds_alternative<RestoreRequest>(request); }
};

// How a run ended, as the window shows it.
struct UpdateResult {
    std::string device;
    std::string key;        // the row of the bridge
    bool success = false;   // the bridge holds the target (or held it already)
    bool changed = false;   // something of the flash was changed
    bool cancelled = false; // the user said no, or it stopped before the first erase
    bool stopped = false;   // stopped on request after a whole sector
    bool restored = false;  // the run wrote a backup back
    std::string outcome; // the console's word for it (success, unchanged, cancelled, failed: ...)
    std::string versionAfter;
    // The backup that puts back the flash from before (this run's after a success, the chain's
    // after a stop or a failure); empty when none applies.
    std::string restoreBackup;
    QString status;      // what happened, in one sentence
    QStringList notes;   // the run's notes, each said once
    ResultDialog dialog; // shown after a failure or a stop; empty text otherwise
};

class UpdateController final : public QObject {
    Q_OBJECT

  public:
    explicit UpdateController(const DeviceAccess& devices, QObject* parent = nullptr);
    // Asks a running update to stop after its current sector and waits for it.
    ~UpdateController() override;
    UpdateController(const UpdateController&) = delete;
    UpdateController& operator=(const UpdateController&) = delete;

    // Starts a run on the worker; false when one is running.
    bool Start(UpdateTask task);
    // Asks the run to stop after its current sector; while the question is open, it is the
    // answer no.
    void Stop();
    [[nodiscard]] bool Running() const { return running_; }
    // The question is open: nothing was written yet.
    [[nodiscard]] bool Asking() const { return pending_ != nullptr; }
    [[nodiscard]] const UpdateTask* Current() const { return running_ ? &task_ : nullptr; }
    // A half of the run is on the worker now; never while the question waits for its answer.
    [[nodiscard]] bool WorkerBusy() const { return working_; }

  public slots:
    // The answer to confirmationNeeded.
    void confirm(bool yes);

  signals:
    // The run's one percent, 0 to 100 and never back, and the time left (negative: unknown).
    void progressChanged(vtx::Stage stage, double percent, double secondsLeft);
    // The run waits for the user: confirm(true) writes, confirm(false) ends it with nothing done.
    void confirmationNeeded(const QString& title, const QString& question);
    // The first erase is next: from here on the flash changes.
    void changesBegin();
    // A note of the run, in the window's words.
    void noticed(const QString& text);
    void finished(const vtx::gui::UpdateResult& result);

  private:
    class Shell;
    void Prepare(const UpdateTask& task);
    void Finish(const std::vector<RunResult>& results);
    // Runs apply on the main thread later, unless the controller is gone by then.
    void OnMain(std::function<void()> apply);

    const DeviceAccess& devices_;
    UpdateTask task_;
    bool running_ = false; // main thread only
    std::shared_ptr<Shell> shell_;
    std::shared_ptr<UpdateRun> pending_; // prepared, waiting for the answer (main thread)
    std::atomic<bool> working_{false};

    std::jthread worker_; // last: it ends first
};

} // namespace vtx::gui

Q_DECLARE_METATYPE(vtx::Stage)
