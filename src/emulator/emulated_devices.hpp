// Emulated bridges reached by name, in-process: the DeviceAccess that lets every job of the tools
// run against BridgeModel instances in the same process, exactly as it runs on device nodes.
#pragma once

#include "emulator/bridge_model.hpp"
#include "protocol/channel_options.hpp"
#include "protocol/device_access.hpp"

#include <map>
#include <mutex>
#include <string>

namespace vtx::emu {

class EmulatedDevices final : public DeviceAccess {
  public:
    // options: how contexts opened here wait for answers, and what wraps their readers (a trace).
    explicit EmulatedDevices(ChannelOptions options = {});

    // Makes model reachable as name; the model must outlive every context opened on it. A name
    // attached again replaces the earlier model, as the next bridge at a port does; tags are what
    // the system tells of the disk (a serial, say).
    void Attach(const std::string& name, BridgeModel& model, DiskTags tags = {});
    // Unreachable from now on, as an unplugged disk: opening fails with ENOENT. Contexts that are
    // open stay usable (the caller decides what a detached bridge answers).
    void Detach(const std::string& name);

    // A key of its own per name and per instance ("emulated-<pid>-<instance>-<name>"), so leases
    // on emulated devices never meet those of another process or of a real disk.
    [[nodiscard]] std::expected<DeviceIdentity, Error>
    Identity(const std::string& device) const override;
    [[nodiscard]] std::expected<ContextPtr, Error> Open(const std::string& device) const override;
    [[nodiscard]] DiskTags Tags(const std::string& device) const override;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, BridgeModel*> models_;
    std::map<std::string, DiskTags> tags_;
    unsigned instance_;
    ChannelOptions options_;
};

} // namespace vtx::emu
