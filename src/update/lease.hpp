// Who may use a device for a whole job: the per-device lease, a kernel lock keyed on the device's
// identity and released when the process ends however it ends.
#pragma once

#include "base/device_identity.hpp"
#include "base/error.hpp"
#include "base/unique_fd.hpp"

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vtx {

enum class LeaseMode : uint8_t {
    Shared,    // reads the flash (backup, verify): excludes changes, not other readers
    Exclusive, // changes the flash or the bridge
};

// Held from the first read of a job to its last verify. Acquire never waits: a device that is
// held in a conflicting mode gives ErrorKind::Busy naming the holder ("update of /dev/sdb by
// process 4242 since 10:31:07").
class DeviceLease {
  public:
    [[nodiscard]] static std::expected<DeviceLease, Error>
    Acquire(const std::string& device, LeaseMode mode, const std::string& purpose);
    // The same for a device whose identity is known (from the DeviceAccess that opens it); device
    // is the name shown in the holder text and in errors.
    [[nodiscard]] static std::expected<DeviceLease, Error> Acquire(DeviceIdentity identity,
                                                                   const std::string& device,
                                                                   LeaseMode mode,
                                                                   const std::string& purpose);

    // Who holds the device exclusively right now ("update of /dev/sdb by process 4242 since
    // 10:31:07"), or nullopt when nobody does. Takes nothing. A lease of this process is not
    // reported: a command never warns about itself.
    [[nodiscard]] static std::optional<std::string> ExclusiveHolder(const std::string& device);
    [[nodiscard]] static std::optional<std::string> ExclusiveHolder(const DeviceIdentity& identity);

    DeviceLease(DeviceLease&&) noexcept = default;
    DeviceLease& operator=(DeviceLease&&) noexcept = default;
    DeviceLease(const DeviceLease&) = delete;
    DeviceLease& operator=(const DeviceLease&) = delete;
    ~DeviceLease() = default;

    [[nodiscard]] const DeviceIdentity& Identity() const { return identity_; }

  private:
    DeviceLease() = default;
    DeviceIdentity identity_;
    std::vector<UniqueFd> locks_; // one per key; closing releases the lock
};

} // namespace vtx
