// What the emulator's FUSE file serves: the server's state, which every callback reaches through
// FUSE's private data, and the callbacks themselves.
#pragma once

#define FUSE_USE_VERSION 35
#include "emulator/bridge_model.hpp"
#include "loop_device.hpp"
#include "replay.hpp"

#include <fuse.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vtx::emu {

inline constexpr const char* kDiskName = "/disk";
inline constexpr const char* kStatusName = "/status";

// Everything the FUSE callbacks reach. They all run on the single FUSE loop thread.
struct Server {
    std::unique_ptr<BridgeModel> model;
    std::unique_ptr<ReplayDisk> replay; // set: the trace answers the host's reads, not the model
    uint32_t latencyMicros = 0;         // added to every read of the disk, as a USB disk takes
    uint64_t writesRefused = 0;
    uint64_t readRequests512 = 0;
    uint64_t readRequestsOther = 0;
    std::map<uint64_t, std::string> statusSnapshots; // per open handle of the status file
    uint64_t nextHandle = 1;
    std::string version;
    // Set by the attaching thread, read by the FUSE loop (status) and the stopper.
    mutable std::mutex loopMutex;
    std::optional<LoopDevice> loop;
    std::string loopError;

    std::string LoopPath() const {
        std::scoped_lock lock(loopMutex);
        return loop ? loop->Path() : "";
    }
};

// The status file's JSON: the model's counts and violations, or the replay's progress.
[[nodiscard]] std::string StatusJson(const Server& server);

// The operations of the mount: MOUNTDIR/disk (every read handed to the model or the replay, one
// sector at a time; writes refused) and MOUNTDIR/status (a JSON snapshot per open). fuse_new must
// be given the Server as its private data.
[[nodiscard]] fuse_operations DiskOperations();

} // namespace vtx::emu
