// Opening a device for a job: checks that the path reads like a disk, makes sure a bridge
// answers, and turns a command's status into an error that says what failed, on which device and
// what to do next.
#pragma once

#include "base/error.hpp"
#include "protocol/packet.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace vtx {

// A context on a block device node or regular file, opened read-only.
[[nodiscard]] std::expected<ContextPtr, Error> OpenDevice(const std::string& path);

// The error for a command's status on a device: no answer is ErrorKind::NoBridge, a failed read
// ErrorKind::Device, a bridge status ErrorKind::Bridge.
[[nodiscard]] Error CommandError(const CommandContext& context, const std::string& path,
                                 const std::string& what, uint32_t status);

// OpenDevice, then Identify by the retry rule: a context on which a bridge answered.
[[nodiscard]] std::expected<ContextPtr, Error> OpenBridge(const std::string& path);

} // namespace vtx
