// Signal handling of the critical section; the handler only does async-signal-safe work.
#include "cli/critical_section.hpp"

#include <unistd.h>

namespace vtx::cli {
namespace {

std::atomic<bool> gStop{false};
std::atomic<bool> gStopsAfterSector{true};
static_assert(std::atomic<bool>::is_always_lock_free);

void OnStopSignal(int signal) {
    if (gStop.exchange(true)) {
        // Second request: the user insists. Default action ends the process now.
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    constexpr char kMessage[] =
        "\nvtxflash: stopping after the current sector is written and verified; "
        "press Ctrl-C again to force (the flash would be left partly written)\n";
    (void)!::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
}

} // namespace

CriticalSection::CriticalSection(Stop stop) {
    gStop = false;
    gStopsAfterSector = stop == Stop::AfterSector;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &previousInt_);
    ::sigaction(SIGTERM, &action, &previousTerm_);
}

CriticalSection::~CriticalSection() {
    ::sigaction(SIGINT, &previousInt_, nullptr);
    ::sigaction(SIGTERM, &previousTerm_, nullptr);
}

const std::atomic<bool>& CriticalSection::StopRequested() const {
    return gStop;
}

} // namespace vtx::cli
