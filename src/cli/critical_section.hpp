// The part of an update that changes the flash: SIGINT, SIGTERM and SIGHUP (a closed terminal)
// ask it to stop instead of ending the process; a second signal forces the end.
#pragma once

#include "base/unique_fd.hpp"

#include <csignal>
#include <cstdint>
#include <stop_token>
#include <thread>

namespace vtx::cli {

class CriticalSection {
  public:
    enum class Stop : uint8_t {
        AfterSector, // the work honours Token() after a whole, verified sector
        Never,       // the work cannot stop early and goes on to its end
    };
    explicit CriticalSection(Stop stop);
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    // Requested once a stop signal arrived.
    [[nodiscard]] std::stop_token Token() const { return source_.get_token(); }

  private:
    std::stop_source source_;
    UniqueFd wakeRead_;
    UniqueFd wakeWrite_;
    std::jthread watcher_; // turns the handler's byte into a stop request
    struct sigaction previousInt_ {};
    struct sigaction previousTerm_ {};
    struct sigaction previousHup_ {};
};

} // namespace vtx::cli
