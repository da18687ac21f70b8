// vtxflash: the command-line tool for VTX7740 bridges.
#include "base/files.hpp"
#include "cli/cli_main.hpp"
#include "cli/exit_codes.hpp"

#include <csignal>
#include <pthread.h>

int main(int argc, char** argv) {
    // A parent that reads these signals from a descriptor (the window) starts its children with
    // them blocked: Ctrl-C and a stop must reach this process all the same.
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signal : {SIGTERM, SIGHUP, SIGINT}) {
        sigaddset(&ending, signal);
    }
    ::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
    if (!vtx::OpenStandardDescriptors()) {
        return vtx::cli::kExitFailedUnchanged;
    }
    return vtx::cli::Main(argc, argv);
}
