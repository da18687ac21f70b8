// The erase-and-write phase of an update: SIGINT and SIGTERM ask it to stop after the current
// sector instead of ending the process; a second signal forces the end.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdint>

namespace vtx::cli {

class CriticalSection {
  public:
    enum class Stop : uint8_t {
        AfterSector, // the work checks StopRequested() between sectors
        Never,       // the work cannot stop early; only a second signal ends it
    };
    explicit CriticalSection(Stop stop = Stop::AfterSector);
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    [[nodiscard]] const std::atomic<bool>& StopRequested() const;

  private:
    struct sigaction previousInt_ {};
    struct sigaction previousTerm_ {};
};

} // namespace vtx::cli
