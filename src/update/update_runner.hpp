// The one flow of an update, for one bridge or many: prepare every bridge at once (nothing
// changed), record those with nothing to do, one confirmation for the rest, then back up and apply
// each at once on a worker of its own, ending in one result per bridge. The single update, the
// update of several bridges and the station drive it through RunShell; each shell puts what it
// hears into its own words.
#pragma once

#include "base/error.hpp"
#include "protocol/device_access.hpp"
#include "update/update_job.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace vtx {

// Where a bridge of the run stands; Done only for a bridge that holds its target, Ended for one
// that stopped short (its result says how). Never compared as text: StageName gives its word.
enum class Stage : uint8_t { Reading, BackingUp, Erasing, Writing, Verifying, Done, Ended };
[[nodiscard]] const char* StageName(Stage stage);

// What the runner tells its shell. Every call about one bridge comes from one thread at a time,
// but calls about different bridges may come from different threads at once.
class RunShell {
  public:
    virtual ~RunShell() = default;
    // The bridge's one percent, 0 to 100, never back: the read, the backup, then the change.
    virtual void Progress(size_t /*member*/, Stage /*stage*/, double /*percent*/) {}
    // A bridge was prepared: its plan holds what there is to note (an earlier unfinished update
    // of it, other bridges' records at its node). Called on the runner's thread, in order.
    virtual void Prepared(size_t /*member*/, const UpdatePlan& /*plan*/) {}
    // The bridges that would be changed, asked once; false changes none of them.
    [[nodiscard]] virtual bool Confirm(const std::vector<const UpdateJob*>& /*changing*/) {
        return true;
    }
    // The first erase of the run is next: the token that asks each bridge to stop after its
    // current sector from now on. EndChanges follows once every bridge has ended.
    [[nodiscard]] virtual std::stop_token
    BeginChanges(const std::vector<std::string>& /*devices*/) {
        return {};
    }
    virtual void EndChanges() {}
    // A bridge's backup was written (path empty without one), just before its first erase.
    virtual void BackedUp(size_t /*member*/, const std::string& /*path*/) {}
    // A bridge that was to be changed has ended, however it ended (its lease is gone); called on
    // its worker.
    virtual void Finished(size_t /*member*/, const struct RunResult& /*result*/) {}
};

// How a bridge of the run ended.
struct RunResult {
    std::string device;
    // The report of an update that was applied (or found nothing to do, or was refused before
    // its first erase once running); absent when it never got that far.
    std::optional<UpdateReport> report;
    // Why a bridge that has no report stopped: Prepare or the backup failed, or the shell said
    // no (ErrorKind::Cancelled). Nothing was changed on it.
    std::optional<Error> error;
    std::string backup;

    // success, unchanged, failed-unchanged, failed, interrupted; busy or cancelled for a bridge
    // that never got a report.
    [[nodiscard]] std::string OutcomeToken() const;
};

// The flow in its two halves, for a shell that asks its question without waiting for the answer
// (the window): Prepare, then Apply or Decline, each on whatever thread the shell likes, one at a
// time. The bridges to be changed stay leased in between, so nothing else changes them.
class UpdateRun {
  public:
    // Prepares every bridge at once and records those with nothing to do (Shell::Prepared and
    // Progress); nothing is changed.
    [[nodiscard]] static UpdateRun
    Prepare(const DeviceAccess& devices, const std::vector<JobRequest>& requests, RunShell& shell);
    // The bridges that would be changed: what the question is about. Empty: nothing to ask.
    [[nodiscard]] std::vector<const UpdateJob*> Changing() const;
    // The answer yes: backs up and changes each of them at once (Shell::BeginChanges and the
    // rest), then gives every bridge's result.
    [[nodiscard]] std::vector<RunResult> Apply(RunShell& shell);
    // The answer no (or no answer at all): nothing is changed, the leases go.
    [[nodiscard]] std::vector<RunResult> Decline();

  private:
    std::vector<JobRequest> requests_;
    std::vector<RunResult> results_;
    std::vector<std::unique_ptr<UpdateJob>> jobs_;
    std::vector<size_t> changing_;
};

// Runs the requests (one per bridge, each naming its device) through shell, asking Confirm in
// between; results in the order of the requests.
[[nodiscard]] std::vector<RunResult>
RunUpdates(const DeviceAccess& devices, const std::vector<JobRequest>& requests, RunShell& shell);

} // namespace vtx
