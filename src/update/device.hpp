// The kernel's devices as the jobs open them: a path that reads like a whole disk, opened
// read-only; and the errors that turn a command's status into what failed, on which device and
// what to do next.
#pragma once

#include "base/error.hpp"
#include "protocol/device_access.hpp"
#include "protocol/packet.hpp"
#include "update/lease.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace vtx {

// Block device nodes of whole disks and regular files that read like a disk, through the POSIX
// reader. A partition, a directory, a file too small for the command channel, or a node that
// cannot be opened is refused with an error that says what to give instead.
class DeviceNodes final : public DeviceAccess {
  public:
    // Every context it opens talks as options say.
    explicit DeviceNodes(ChannelOptions options = {}) : options_(std::move(options)) {}
    [[nodiscard]] std::expected<DeviceIdentity, Error>
    Identity(const std::string& device) const override;
    [[nodiscard]] std::expected<ContextPtr, Error> Open(const std::string& device) const override;
    // A loop device's backing file; the rest needs udev, which the discovery layer adds.
    [[nodiscard]] DiskTags Tags(const std::string& device) const override;
    [[nodiscard]] DiskTags TagsOf(const CommandContext& context,
                                  const std::string& device) const override;

  private:
    ChannelOptions options_;
};

// The error for a command's status on a device: no answer is ErrorKind::NoBridge, a failed read
// ErrorKind::Device, a bridge status (or an answer without data) ErrorKind::Bridge.
[[nodiscard]] Error CommandError(const CommandContext& context, const std::string& path,
                                 const std::string& what, uint32_t status);

// Opens the device, then sends Identify by the retry rule: a context on which a bridge answered.
[[nodiscard]] std::expected<ContextPtr, Error> OpenBridge(const DeviceAccess& devices,
                                                          const std::string& path);
// A device opened once for a job, and the lease taken on that very descriptor: its identity, its
// lock and every read come from the one open, so a name that meanwhile names another device
// changes nothing.
struct LeasedBridge {
    ContextPtr context;
    DeviceLease lease;
};

// The lease in mode on the device open in context, for the identity its descriptor gives.
[[nodiscard]] std::expected<DeviceLease, Error> LeaseOn(const DeviceAccess& devices,
                                                        CommandContext& context,
                                                        const std::string& device, LeaseMode mode);

// Opens device, takes its lease in mode, then sends Identify by the retry rule.
[[nodiscard]] std::expected<LeasedBridge, Error>
OpenLeasedBridge(const DeviceAccess& devices, const std::string& device, LeaseMode mode);

// Sends Identify by the retry rule on an open context: fails when no bridge answered.
[[nodiscard]] std::expected<void, Error> IdentifyBridge(CommandContext& context,
                                                        const std::string& path);

} // namespace vtx
