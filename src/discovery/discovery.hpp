// Finding bridges: the machine's whole disks (from udev) and the identification of each.
#pragma once

#include "base/whole_disk.hpp"
#include "protocol/device_access.hpp"
#include "update/device.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace vtx {

struct DiskInfo {
    std::string node; // /dev/sdb
    std::string name; // sdb
    uint64_t sizeBytes = 0;
    std::string model;  // as udev knows it; may be empty
    std::string serial; // likewise
};

// Every whole disk (no partitions) that has a device node and a size above zero.
[[nodiscard]] std::expected<std::vector<DiskInfo>, Error> ListWholeDisks();

struct ProbeResult {
    std::string node;
    int openError = 0;           // errno of a failed open, 0 when it opened
    std::string refusal;         // udisks2's refusal when it was asked to open the disk too
    uint32_t identifyStatus = 0; // Identify's result (0: a bridge answered)
    std::optional<std::array<uint8_t, 6>> version;
    [[nodiscard]] bool Bridge() const { return openError == 0 && identifyStatus == 0; }
};

// The kernel's devices as the shells open them, with what udev knows of each disk (serial, WWN,
// port path) in Tags: what the tools remember of a bridge is matched on that, never on the node.
// A node this process may not open is opened through udisks2 where udisksd answers. Each shell
// makes one with the channel options of its run.
class SystemDevices final : public DeviceAccess {
  public:
    explicit SystemDevices(ChannelOptions options = {});
    [[nodiscard]] std::expected<DeviceIdentity, Error>
    Identity(const std::string& device) const override;
    [[nodiscard]] std::expected<ContextPtr, Error> Open(const std::string& device) const override;
    [[nodiscard]] DiskTags Tags(const std::string& device) const override;
    [[nodiscard]] DiskTags TagsOf(const CommandContext& context,
                                  const std::string& device) const override;
    [[nodiscard]] const ChannelOptions& Options() const { return options_; }

  private:
    ChannelOptions options_;
    DeviceNodes nodes_;
};

// udev's properties of the disk that node names now (empty fields where udev knows nothing).
[[nodiscard]] DiskTags UdevDiskTags(const std::string& node);
// The same for the block device with this number.
[[nodiscard]] DiskTags UdevDiskTagsOf(dev_t number);
// Every property udev keeps of the block device at node, in its order; none for a file or a node
// udev does not know.
[[nodiscard]] std::vector<std::pair<std::string, std::string>>
UdevProperties(const std::string& node);

// A context on node: opened directly, or, where this process may not and udisksd answers, through
// udisks2. A failed open is in the context (Reader->OpenError()), as OpenCommandContext's; when
// udisks2 refused, refusal (if given) gets its words.
[[nodiscard]] ContextPtr OpenDiskContext(const std::string& node, std::string* refusal = nullptr,
                                         const ChannelOptions& options = {});

// Opens its own context on node, sends Identify and, when a bridge answers, reads the version.
[[nodiscard]] ProbeResult ProbeDisk(const std::string& node, const ChannelOptions& options = {});

// Probes all nodes at once, each on its own thread and context; results in the order given.
[[nodiscard]] std::vector<ProbeResult> ProbeDisks(const std::vector<std::string>& nodes,
                                                  const ChannelOptions& options = {});

} // namespace vtx
