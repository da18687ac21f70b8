// The window's update and restore of one bridge: the one update flow on a worker thread, told to
// the window through signals. Nothing here blocks the main thread or polls: the question is a
// signal and its answer the confirm slot; progress and the end arrive as queued calls.
#pragma once

#include "gui/bridge_table_model.hpp"
#include "gui/dialogs.hpp"
#include "protocol/device_access.hpp"
#include "update/update_runner.hpp"

#include <QMetaType>
#include <QObject>
#include <QString>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vtx::gui {

// A notice of the update layer in the window's words: where the command line names a flag, the
// window says what to do here.
[[nodiscard]] std::string WindowWords(const UpdateNotice& notice);

// What the window asks the controller to run.
struct UpdateTask {
    BridgeRow row; // the bridge as it was listed; its identity is checked again before anything
    UpdateRequest request;
    bool restore = false;
};

// How a run ended, as the window shows it.
struct UpdateResult {
    std::string device;
    bool success = false;   // the bridge holds the target (or held it already)
    bool changed = false;   // something of the flash was changed
    bool cancelled = false; // the user said no: nothing was written
    std::string outcome; // the console's word for it (success, unchanged, cancelled, failed: ...)
    std::string versionAfter;
    std::string status;  // the status line: notes of the run, then what happened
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
    // Asks the run to stop after its current sector (or before it writes anything).
    void Stop();
    [[nodiscard]] bool Running() const { return running_; }
    [[nodiscard]] const UpdateTask* Current() const { return running_ ? &task_ : nullptr; }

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
    void Run(std::stop_token stop, const UpdateTask& task);
    // Runs apply on the main thread later, unless the controller is gone by then.
    void OnMain(std::function<void()> apply);

    const DeviceAccess& devices_;
    UpdateTask task_;
    bool running_ = false; // main thread only

    std::mutex answerMutex_;
    std::condition_variable_any answerChanged_;
    std::optional<bool> answer_;

    std::jthread worker_; // last: it ends first
};

} // namespace vtx::gui

Q_DECLARE_METATYPE(vtx::Stage)
