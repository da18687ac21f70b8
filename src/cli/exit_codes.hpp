// Exit codes of vtxflash; documented once in the top-level help and in the README.
#pragma once

namespace vtx::cli {

enum ExitCode : int {
    kExitSuccess = 0,
    kExitFailedUnchanged = 1, // failed before anything on the bridge was changed
    kExitFailedChanged = 2,   // the flash was changed and the operation did not complete
    kExitVerifyMismatch = 3,  // the flash does not hold the image
    kExitUsage = 4,
    kExitNoBridge = 5, // no bridge answered on the device
};

inline constexpr const char* kExitCodeHelp =
    "Exit codes:\n"
    "  0  success\n"
    "  1  failed before anything was changed (also: the device is busy with another update)\n"
    "  2  the flash was changed and the update failed (the message says what state the flash is "
    "in and how to restore), or the bridge is left without its configuration table\n"
    "  3  verify mismatch: the flash does not hold the image\n"
    "  4  usage error\n"
    "  5  no bridge answered on the device\n";

} // namespace vtx::cli
