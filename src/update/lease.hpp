// Who may use a device for a whole job: the per-device lease, a kernel lock on the device itself
// (see LockAnchors), released when the process ends however it ends. Only a process that has the
// device open can take it, so no other user can hold it against one who can read the disk.
#pragma once

#include "base/device_identity.hpp"
#include "base/device_locks.hpp"
#include "base/error.hpp"
#include "protocol/sector_reader.hpp"

#include <expected>
#include <optional>
#include <string>

namespace vtx {

enum class LeaseMode : uint8_t {
    Shared,    // reads the flash (backup, verify): excludes changes, not other readers
    Exclusive, // changes the flash or the bridge
};

// Held from the first read of a job to its last verify. Acquire never waits: a device that is
// held in a conflicting mode gives ErrorKind::Busy naming the holder ("/dev/sdb is busy: process
// 4242 (vtxflash) of user alice is changing the bridge; ...").
class DeviceLease {
  public:
    // Takes the lease on the device that reader has open, in one hold of its exchange lock, so
    // two processes never both find the device free. identity is what the job records of the
    // device; device is the name shown in errors.
    [[nodiscard]] static std::expected<DeviceLease, Error> Acquire(SectorReader& reader,
                                                                   DeviceIdentity identity,
                                                                   const std::string& device,
                                                                   LeaseMode mode);

    // Who holds the device that reader has open exclusively right now ("process 4242 (vtxflash)
    // of user alice"), or nullopt when nobody does. Takes nothing. A lease of this process is not
    // reported: a command never warns about itself.
    [[nodiscard]] static std::optional<std::string> ExclusiveHolder(const SectorReader& reader);

    DeviceLease(DeviceLease&&) noexcept = default;
    DeviceLease& operator=(DeviceLease&&) noexcept = default;
    DeviceLease(const DeviceLease&) = delete;
    DeviceLease& operator=(const DeviceLease&) = delete;
    ~DeviceLease() = default;

    [[nodiscard]] const DeviceIdentity& Identity() const { return identity_; }

  private:
    DeviceLease() = default;
    DeviceIdentity identity_;
    LockAnchors anchors_; // their read locks are the lease; closing them releases it
};

} // namespace vtx
