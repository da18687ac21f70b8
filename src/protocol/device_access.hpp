// What opens a bridge for a job: the seam between the jobs that talk to a bridge and where the
// bridge is. The shells pass the kernel's device nodes; tests pass bridges emulated in-process.
#pragma once

#include "base/device_identity.hpp"
#include "base/error.hpp"
#include "packet.hpp"

#include <expected>
#include <string>

namespace vtx {

class DeviceAccess {
  public:
    virtual ~DeviceAccess() = default;

    // Who the device is, independent of the name it was given; leases and records are keyed on
    // it. Fails when the device does not exist.
    [[nodiscard]] virtual std::expected<DeviceIdentity, Error>
    Identity(const std::string& device) const = 0;

    // A context on the device, opened for reading. A device that cannot be opened is an error
    // here, at once, saying why and what to do; a context is never given on a failed open.
    [[nodiscard]] virtual std::expected<ContextPtr, Error>
    Open(const std::string& device) const = 0;

    // What is known of the disk that the device names now; empty fields where nothing is.
    [[nodiscard]] virtual DiskTags Tags(const std::string& /*device*/) const { return {}; }

    // What is known of the disk open in context (named device): from its descriptor where there
    // is one, so a name that meanwhile names another disk changes nothing.
    [[nodiscard]] virtual DiskTags TagsOf(const CommandContext& /*context*/,
                                          const std::string& device) const {
        return Tags(device);
    }

    // Who the device open in context is: from the descriptor where the reader can tell, else by
    // the name it was opened by.
    [[nodiscard]] std::expected<DeviceIdentity, Error> IdentityOf(const CommandContext& context,
                                                                  const std::string& device) const {
        if (auto identity = context.Reader->Identity()) {
            return *identity;
        }
        return Identity(device);
    }
};

// OpenCommandContext on a node or file through the POSIX reader, with a failed open reported at
// once: ErrorKind::Device with the errno and advice (grant read access, check the path). No
// checks of what the node is; the kernel's DeviceAccess adds those.
[[nodiscard]] std::expected<ContextPtr, Error> OpenChannel(const std::string& path,
                                                           const ChannelOptions& options = {});

} // namespace vtx
