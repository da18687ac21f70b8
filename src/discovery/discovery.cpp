// Whole-disk enumeration through libudev, and parallel Identify probes.
#include "discovery/discovery.hpp"

#include "discovery/udev_ptr.hpp"
#include "discovery/udisks.hpp"
#include "firmware/version.hpp"
#include "protocol/command.hpp"
#include "update/device.hpp"

#include <libudev.h>
#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

namespace vtx {
SystemDevices::SystemDevices(ChannelOptions options)
    : options_(std::move(options)), nodes_(options_) {}

std::expected<DeviceIdentity, Error> SystemDevices::Identity(const std::string& device) const {
    return nodes_.Identity(device);
}

std::expected<ContextPtr, Error> SystemDevices::Open(const std::string& device) const {
    auto opened = nodes_.Open(device);
    if (opened || !UdisksMayOpen(opened.error().errnum)) {
        return opened;
    }
    auto fd = OpenThroughUdisks(device, options_.stopFd);
    if (!fd) {
        return std::unexpected(Error{fd.error().kind, fd.error().errnum,
                                     opened.error().message + "; " + fd.error().message});
    }
    auto context = OpenCommandContext(std::move(*fd), device, options_);
    if (!context) {
        return std::unexpected(
            Error{ErrorKind::Internal, ENOMEM, "cannot open " + device + ": out of memory"});
    }
    return context;
}

DiskTags SystemDevices::Tags(const std::string& device) const {
    DiskTags tags = UdevDiskTags(device);
    tags.backingFile = nodes_.Tags(device).backingFile;
    return tags;
}

DiskTags SystemDevices::TagsOf(const CommandContext& context, const std::string& device) const {
    struct stat info {};
    if (::fstat(context.Reader->Handle(), &info) != 0) {
        return {};
    }
    DiskTags tags = S_ISBLK(info.st_mode) ? UdevDiskTagsOf(info.st_rdev) : DiskTags{};
    tags.backingFile = nodes_.TagsOf(context, device).backingFile;
    return tags;
}

std::vector<std::pair<std::string, std::string>> UdevProperties(const std::string& node) {
    std::vector<std::pair<std::string, std::string>> properties;
    struct stat info {};
    // stat follows symbolic links, so a link to a block device works as well. Anything else stops
    // here, because st_rdev identifies a device only for device nodes.
    if (::stat(node.c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) {
        return properties;
    }
    UdevPtr<udev> context(udev_new());
    if (!context) {
        return properties;
    }
    // The lookup goes by device number, not by name, so whichever node or link leads to the disk,
    // the same udev record is found.
    UdevPtr<udev_device> device(udev_device_new_from_devnum(context.get(), 'b', info.st_rdev));
    if (!device) {
        return properties;
    }
    // The entries belong to device, so their text is copied into properties before device is
    // released on return.
    for (udev_list_entry* entry = udev_device_get_properties_list_entry(device.get());
         entry != nullptr; entry = udev_list_entry_get_next(entry)) {
        properties.emplace_back(UdevText(udev_list_entry_get_name(entry)),
                                UdevText(udev_list_entry_get_value(entry)));
    }
    return properties;
}

DiskTags UdevDiskTags(const std::string& node) {
    struct stat info {};
    if (::stat(node.c_str(), &info) != 0 || !S_ISBLK(info.st_mode)) {
        return {};
    }
    return UdevDiskTagsOf(info.st_rdev);
}

DiskTags UdevDiskTagsOf(dev_t number) {
    UdevPtr<udev> context(udev_new());
    if (!context) {
        return {};
    }
    UdevPtr<udev_device> device(udev_device_new_from_devnum(context.get(), 'b', number));
    if (!device) {
        return {};
    }
    return DiskTags{.serial = UdevText(udev_device_get_property_value(device.get(), "ID_SERIAL")),
                    .wwn = UdevText(udev_device_get_property_value(device.get(), "ID_WWN")),
                    .path = UdevText(udev_device_get_property_value(device.get(), "ID_PATH")),
                    .backingFile = ""};
}

std::expected<std::vector<DiskInfo>, Error> ListWholeDisks() {
    UdevPtr<udev> context(udev_new());
    if (!context) {
        return std::unexpected(Error{ErrorKind::Device, 0, "cannot reach udev (udev_new failed)"});
    }
    UdevPtr<udev_enumerate> enumerate(udev_enumerate_new(context.get()));
    // A device must meet both conditions: the subsystem gives block devices, and DEVTYPE "disk"
    // leaves out their partitions.
    udev_enumerate_add_match_subsystem(enumerate.get(), "block");
    udev_enumerate_add_match_property(enumerate.get(), "DEVTYPE", "disk");
    if (udev_enumerate_scan_devices(enumerate.get()) < 0) {
        return std::unexpected(
            Error{ErrorKind::Device, 0, "cannot list the block devices through udev"});
    }
    std::vector<DiskInfo> disks;
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
        UdevPtr<udev_device> device(
            udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
        // A disk can vanish between the scan and this lookup; it is then skipped and the rest are
        // still listed.
        if (!device || udev_device_get_devnode(device.get()) == nullptr) {
            continue;
        }
        DiskInfo disk;
        disk.node = udev_device_get_devnode(device.get());
        disk.name = UdevText(udev_device_get_sysname(device.get()));
        // sysfs gives size in units of 512 bytes whatever the disk's own sector size: "2048"
        // becomes 1048576 bytes. Text without digits parses as 0, and the size check below then
        // drops the disk.
        disk.sizeBytes =
            std::strtoull(UdevText(udev_device_get_sysattr_value(device.get(), "size")).c_str(),
                          nullptr, 10) *
            512;
        disk.model = UdevText(udev_device_get_property_value(device.get(), "ID_MODEL"));
        if (disk.model.empty()) {
            disk.model = UdevText(udev_device_get_sysattr_value(device.get(), "device/model"));
        }
        // Model text from sysfs can be padded with trailing spaces; only those at the end are cut,
        // and spaces within the name stay.
        while (!disk.model.empty() && disk.model.back() == ' ') {
            disk.model.pop_back();
        }
        disk.serial = UdevText(udev_device_get_property_value(device.get(), "ID_SERIAL_SHORT"));
        if (disk.serial.empty()) {
            disk.serial = UdevText(udev_device_get_property_value(device.get(), "ID_SERIAL"));
        }
        // A drive without a medium, such as an empty card reader slot, or a loop device with no
        // file attached reports size 0.
        if (disk.sizeBytes > 0) {
            disks.push_back(std::move(disk));
        }
    }
    return disks;
}

ContextPtr OpenDiskContext(const std::string& node, std::string* refusal,
                           const ChannelOptions& options) {
    auto context = OpenCommandContext(node.c_str(), options);
    if (context && UdisksMayOpen(context->Reader->OpenError())) {
        auto fd = OpenThroughUdisks(node, options.stopFd);
        if (fd) {
            return OpenCommandContext(std::move(*fd), node, options);
        }
        if (refusal != nullptr) {
            *refusal = fd.error().message;
        }
    }
    return context;
}

ProbeResult ProbeDisk(const std::string& node, const ChannelOptions& options) {
    ProbeResult result;
    result.node = node;
    auto context = OpenDiskContext(node, &result.refusal, options);
    if (!context) {
        result.openError = ENOMEM;
        return result;
    }
    result.openError = context->Reader->OpenError();
    if (result.openError != 0) {
        return result;
    }
    result.identifyStatus = WithFreshAnswer(*context, [&] { return IFCmdIdentify(*context); });
    if (result.identifyStatus == 0) {
        if (auto version = ReadFirmwareVersion(*context)) {
            result.version = *version;
        }
    }
    return result;
}

std::vector<ProbeResult> ProbeDisks(const std::vector<std::string>& nodes,
                                    const ChannelOptions& options) {
    std::vector<ProbeResult> results(nodes.size());
    {
        std::vector<std::jthread> probes;
        probes.reserve(nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) {
            probes.emplace_back(
                [&results, &nodes, &options, i] { results[i] = ProbeDisk(nodes[i], options); });
        }
    }
    return results;
}

} // namespace vtx
