// Opening a device for the command line: checks that the path reads like a disk and turns
// failures into messages that say what failed, on which device, and what to do next.
#pragma once

#include "cli/exit_codes.hpp"
#include "protocol/packet.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace vtx::cli {

struct Failure {
    ExitCode code;
    std::string message;
};

// A context on a block device node or regular file, opened read-only.
[[nodiscard]] std::expected<ContextPtr, Failure> OpenDevice(const std::string& path);

// The failure of a command's status on a device, as a message and an exit code: no answer gives
// kExitNoBridge, a failed read kExitFailedUnchanged, a bridge status kExitFailedUnchanged.
[[nodiscard]] Failure CommandFailure(const CommandContext& context, const std::string& path,
                                     const std::string& what, uint32_t status);

} // namespace vtx::cli
