// What an update records while it runs: its start, a mark before each sector it changes, and its
// end, in the user's history and, run as root, in the machine's record. One retry policy for
// every write; what the machine's record could not take is a notice, never silent.
#pragma once

#include "base/error.hpp"
#include "firmware/planner.hpp"
#include "store/record.hpp"
#include "update/notices.hpp"
#include "update/outcome.hpp"
#include "update/state.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vtx {

class UpdateRecorder {
  public:
    // Records the start in the user's history (an error when it cannot: nothing could warn later
    // that the flash was left half written) and, for root, in the machine's record (a notice of
    // `device` in `notices` when it cannot).
    [[nodiscard]] static std::expected<UpdateRecorder, Error>
    Begin(const StateLocations& state, const UpdateRecord& record, const std::string& device,
          std::vector<UpdateNotice>& notices);

    [[nodiscard]] const std::string& Id() const { return id_; }

    // How far the update got, written before the flash goes further. False when a sector's start
    // could not be written to the user's history: that sector must not be started. The machine's
    // record is written until one of its writes fails, then no more (each failure may be a whole
    // busy wait).
    [[nodiscard]] bool Mark(size_t index, SectorMark mark);
    // Why a sector's start could not be written; nullopt when every one was.
    [[nodiscard]] const std::optional<Error>& MarkFailed() const { return markFailed_; }

    // The end, in both records. The notices of the run's records (a machine record that missed
    // a write, an end that could not be recorded, what opening the histories found) go to
    // `notices`; true when the user's history holds the end.
    [[nodiscard]] bool Finish(Outcome outcome, const std::string& versionAfter,
                              const std::string& tableCrc32, std::vector<UpdateNotice>& notices);
    // Then, with keep-days, the user's closed records older than that many days go; a failure
    // is a notice (the history keeps them).
    void Prune(uint32_t keepDays, std::vector<UpdateNotice>& notices);

  private:
    UpdateRecorder(History history, std::string id, std::string device)
        : history_(std::move(history)), id_(std::move(id)), device_(std::move(device)) {}

    History history_;
    std::string id_;
    std::string device_;
    std::optional<History> shared_;
    std::string sharedId_;
    std::optional<Error> markFailed_;   // why the update stopped short of its next sector
    std::optional<Error> sharedFailed_; // the first write of the machine's record that failed
};

} // namespace vtx
