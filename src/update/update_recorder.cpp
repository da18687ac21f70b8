// The records of one update: start, marks and end, each write tried again a few times.
#include "update/update_recorder.hpp"

#include "base/utc.hpp"

#include <chrono>
#include <ctime>
#include <thread>
#include <unistd.h>

namespace vtx {
namespace {

// A write of the history that failed (a full disk that frees up, a lock held a moment) is tried
// again: three times in all, a fifth of a second apart.
template <class Write> auto Retried(Write&& write) {
    auto written = write();
    for (int attempt = 1; attempt < 3 && !written; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        written = write();
    }
    return written;
}

} // namespace

std::expected<UpdateRecorder, Error> UpdateRecorder::Begin(const StateLocations& state,
                                                           const UpdateRecord& record,
                                                           const std::string& device,
                                                           std::vector<UpdateNotice>& notices) {
    auto opened = History::Open(state);
    if (!opened) {
        return std::unexpected(opened.error());
    }
    auto id = opened->Begin(record);
    if (!id) {
        return std::unexpected(id.error());
    }
    UpdateRecorder recorder(std::move(*opened), std::move(*id), device);
    // Root also tells every other user of the machine; another user cannot write there, and
    // their own history is what warns them.
    if (::geteuid() == 0) {
        auto machine = History::OpenShared(state);
        auto sharedId = machine
                            ? machine->Begin(record)
                            : std::expected<std::string, Error>(std::unexpected(machine.error()));
        if (sharedId) {
            recorder.sharedId_ = std::move(*sharedId);
            recorder.shared_.emplace(std::move(*machine));
        } else {
            notices.push_back({.kind = UpdateNotice::Kind::NotInMachineRecord,
                               .device = device,
                               .path = "",
                               .detail = sharedId.error().message});
        }
    }
    return recorder;
}

bool UpdateRecorder::Mark(size_t index, SectorMark mark) {
    const bool done = mark == SectorMark::Done;
    const int reached = static_cast<int>(index);
    const auto written = Retried([&] { return history_.Mark(id_, reached, done); });
    if (shared_ && !sharedFailed_) {
        if (auto sharedMark = shared_->Mark(sharedId_, reached, done); !sharedMark) {
            sharedFailed_ = sharedMark.error(); // said with the outcome, once
        }
    }
    if (!written && !done) {
        markFailed_ = written.error();
    }
    return written.has_value() || done;
}

bool UpdateRecorder::Finish(Outcome outcome, const std::string& versionAfter,
                            const std::string& tableCrc32, std::vector<UpdateNotice>& notices) {
    // A record left open would warn of a mixed flash for ever: its end is tried again.
    const auto finished =
        Retried([&] { return history_.Finish(id_, outcome, versionAfter, tableCrc32); });
    if (shared_) {
        const auto sharedEnd =
            Retried([&] { return shared_->Finish(sharedId_, outcome, versionAfter, tableCrc32); });
        if (!sharedEnd && !sharedFailed_) {
            sharedFailed_ = sharedEnd.error();
        }
    }
    if (sharedFailed_) {
        // Never silent: other users learn of this update from the machine's record.
        notices.push_back({.kind = UpdateNotice::Kind::NotInMachineRecord,
                           .device = device_,
                           .path = "",
                           .detail = "writing it failed: " + sharedFailed_->message});
    }
    for (const History* file : {&history_, shared_ ? &*shared_ : nullptr}) {
        if (file != nullptr) {
            notices.insert(notices.end(), file->Notices().begin(), file->Notices().end());
        }
    }
    if (!finished) {
        notices.push_back({.kind = UpdateNotice::Kind::EndNotRecorded,
                           .device = device_,
                           .path = "",
                           .detail = finished.error().message});
    }
    return finished.has_value();
}

void UpdateRecorder::Prune(uint32_t keepDays, std::vector<UpdateNotice>& notices) {
    const std::string before =
        UtcText(std::time(nullptr) - static_cast<std::time_t>(keepDays) * 86400);
    if (auto pruned = history_.Prune(before); !pruned) {
        notices.push_back({.kind = UpdateNotice::Kind::HistoryUnreadable,
                           .device = device_,
                           .path = "",
                           .detail = "the records older than " + std::to_string(keepDays) +
                                     " days were kept: " + pruned.error().message});
    }
}

} // namespace vtx
