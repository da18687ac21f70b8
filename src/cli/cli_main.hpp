// vtxflash's run, as its main calls it.
#pragma once

#include "cli/session.hpp"

namespace vtx::cli {

// Parses the command line, runs its command and gives the exit code; standard output and error
// are the run's. devices: the bridges the commands that name a device open, in place of the
// machine's disks (the tool's own tests run it on bridges emulated in process).
[[nodiscard]] int Main(int argc, char** argv, Session::DeviceMaker devices = {});

} // namespace vtx::cli
