// Name-to-model lookup for in-process jobs.
#include "emulator/emulated_devices.hpp"

#include "base/files.hpp"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <unistd.h>

namespace vtx::emu {
namespace {

// Keeps a table from device names to bridge models and opens command contexts on them. Attach and
// Detach change the table, while Identity, Open and Tags look names up, all under mutex_. The
// models belong to the caller, since the table holds bare pointers. This counter numbers the
// instances from 0, which keeps the identities of two instances in one process apart.
std::atomic<unsigned> gInstances{0};

// Lock file names come from the keys: only characters that are safe in a file name.
std::string Safe(const std::string& name) {
    std::string safe;
    for (char c : name) {
        // The cast matters: std::isalnum is undefined for a negative char, which a non-ASCII byte
        // can be. Other characters become '_', so "port/1" turns into "port_1".
        safe +=
            (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_') ? c : '_';
    }
    return safe;
}

Error Missing(const std::string& device) {
    return Error{ErrorKind::Device, ENOENT,
                 "cannot open " + device + ": " + ErrnoText(ENOENT) +
                     "; no emulated bridge is attached under this name"};
}

} // namespace

EmulatedDevices::EmulatedDevices(ChannelOptions options)
    : instance_(gInstances.fetch_add(1)), options_(std::move(options)) {}

void EmulatedDevices::Attach(const std::string& name, BridgeModel& model, DiskTags tags) {
    std::scoped_lock lock(mutex_);
    // Both entries are replaced together, so attaching again without tags also clears the old
    // ones.
    models_[name] = &model;
    tags_[name] = std::move(tags);
}

void EmulatedDevices::Detach(const std::string& name) {
    std::scoped_lock lock(mutex_);
    models_.erase(name);
    tags_.erase(name);
}

DiskTags EmulatedDevices::Tags(const std::string& device) const {
    std::scoped_lock lock(mutex_);
    const auto found = tags_.find(device);
    // An unknown name gives empty tags, not an error, unlike Identity and Open.
    return found != tags_.end() ? found->second : DiskTags{};
}

std::expected<DeviceIdentity, Error> EmulatedDevices::Identity(const std::string& device) const {
    std::scoped_lock lock(mutex_);
    if (!models_.contains(device)) {
        return std::unexpected(Missing(device));
    }
    return DeviceIdentity{{"emulated-" + std::to_string(::getpid()) + "-" +
                           std::to_string(instance_) + "-" + Safe(device)}};
}

std::expected<ContextPtr, Error> EmulatedDevices::Open(const std::string& device) const {
    BridgeModel* model = nullptr;
    {
        // The lock covers the lookup alone. The wrap callback and the opening of the context run
        // without it, so a callback that uses this object again does not deadlock.
        std::scoped_lock lock(mutex_);
        const auto found = models_.find(device);
        if (found == models_.end()) {
            return std::unexpected(Missing(device));
        }
        model = found->second;
    }
    std::unique_ptr<SectorReader> reader = std::make_unique<EmulatedSectorReader>(*model);
    if (options_.wrap) {
        reader = options_.wrap(std::move(reader), device); // a trace, as on a node
    }
    auto context = OpenCommandContext(std::move(reader), options_);
    if (!context) {
        return std::unexpected(
            Error{ErrorKind::Internal, ENOMEM, "cannot open " + device + ": out of memory"});
    }
    return context;
}

} // namespace vtx::emu
