// The emulator's server: the emulated bridge, or a trace served back strictly in order, as a
// FUSE file (MOUNTDIR/disk, with MOUNTDIR/status) and optionally a loop block device over it.
#pragma once

#include "emulator/bridge_model.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vtx::emu {

struct ServeOptions {
    std::string mountDir;
    std::string flashPath;
    std::string faultsPath;
    std::string statusPath;
    bool loop = false;
    int loopNumber = -1; // with --loop-number: that loop device
    std::string version = "010000000001";
    uint32_t flashSize = 128 * 1024;
    std::string capabilities = "kib18";
    uint64_t diskSectors = 128 * 1024;
    uint32_t delay = 0;
    uint32_t lag = 0;
    uint32_t latency = 0;
    std::string replayPath; // serve this trace back, strictly in order, instead of the model
};

// Serves until SIGINT, SIGTERM or SIGHUP; the exit code: 0, 1 (a failure, or a replay the host
// did not follow), 4 (bad options).
[[nodiscard]] int Serve(const ServeOptions& options);

// Twelve hexadecimal digits as the six version bytes.
[[nodiscard]] std::optional<std::array<uint8_t, kVersionLength>>
ParseVersion(const std::string& text);

} // namespace vtx::emu
