// The part of an update that changes the flash: SIGINT, SIGTERM, SIGHUP (a closed terminal),
// SIGQUIT, SIGUSR1, SIGUSR2 and SIGALRM, whose default action would end the process inside a
// sector, ask it to stop instead; a second signal forces the end.
#pragma once

#include "base/unique_fd.hpp"

#include <array>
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
    // The dispositions taken over, restored when the section ends.
    static constexpr std::array<int, 7> kSignals{SIGINT,  SIGTERM, SIGHUP, SIGQUIT,
                                                 SIGUSR1, SIGUSR2, SIGALRM};
    std::array<struct sigaction, kSignals.size()> previous_{};
};

} // namespace vtx::cli
