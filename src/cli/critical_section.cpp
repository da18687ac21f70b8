// Signal handling of the critical section. The handler does only async-signal-safe work: it
// writes a message and one byte into a pipe; a watcher thread turns the byte into a stop request.
#include "cli/critical_section.hpp"
#include "base/try.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace vtx::cli {
namespace {

std::atomic<bool> gStopAsked{false};
std::atomic<bool> gStopsAfterSector{true};
std::atomic<int> gWakeFd{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

void OnStopSignal(int signal) {
    const int savedErrno = errno;
    if (gStopAsked.exchange(true)) {
        // Second request: the user insists. The default action ends the process now.
        ::signal(signal, SIG_DFL);
        ::raise(signal);
        return;
    }
    static constexpr char kAfterSector[] =
        "\nvtxflash: stopping after the current sector is written and verified; signal again to "
        "force (the flash would be left partly written)\n";
    static constexpr char kNever[] =
        "\nvtxflash: the plain writer cannot stop between sectors; it goes on to the end. "
        "Signalling again leaves the flash broken (restore the backup with 'vtxflash update')\n";
    if (gStopsAfterSector) {
        (void)!::write(STDERR_FILENO, kAfterSector, sizeof kAfterSector - 1);
    } else {
        (void)!::write(STDERR_FILENO, kNever, sizeof kNever - 1);
    }
    const char byte = 1;
    (void)!::write(gWakeFd.load(), &byte, 1);
    errno = savedErrno;
}

} // namespace

CriticalSection::CriticalSection(Stop stop) {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        wakeRead_.Reset(fds[0]);
        wakeWrite_.Reset(fds[1]);
    }
    gStopAsked = false;
    gStopsAfterSector = stop == Stop::AfterSector;
    gWakeFd = wakeWrite_.Get();
    watcher_ = std::jthread([this] {
        char byte = 0;
        const ssize_t n = RetryOnEintr([&] { return ::read(wakeRead_.Get(), &byte, 1); });
        if (n == 1 && byte == 1) {
            source_.request_stop();
        }
    });
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kSignals.size(); ++i) {
        ::sigaction(kSignals[i], &action, &previous_[i]);
    }
}

CriticalSection::~CriticalSection() {
    for (size_t i = 0; i < kSignals.size(); ++i) {
        ::sigaction(kSignals[i], &previous_[i], nullptr);
    }
    gWakeFd = -1;
    // A zero byte ends the watcher without a stop request.
    const char byte = 0;
    (void)!::write(wakeWrite_.Get(), &byte, 1);
    watcher_.join();
}

} // namespace vtx::cli
