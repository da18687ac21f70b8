// Who may use a device for a whole job: the per-device lease (a kernel lock, released when the
// process ends however it ends) and the identity of a device that the lease and the update records
// are keyed on.
#pragma once

#include "base/error.hpp"
#include "base/unique_fd.hpp"

#include <expected>
#include <string>
#include <vector>

namespace vtx {

// The device behind a path, independent of the node that names it: "block-8:16" for a block
// device (with "file-D:I" of its backing file for a loop device), "file-D:I" for a regular file.
// Two paths share a key exactly when they reach the same device.
struct DeviceIdentity {
    std::vector<std::string> keys; // sorted, never empty

    [[nodiscard]] bool SharesKeyWith(const DeviceIdentity& other) const;
    [[nodiscard]] std::string Text() const; // keys joined by ','
    [[nodiscard]] static DeviceIdentity FromText(const std::string& text);
};

[[nodiscard]] std::expected<DeviceIdentity, Error> IdentifyDevice(const std::string& path);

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

// The directory of the lease files, shared by every user of the machine.
[[nodiscard]] std::string LeaseDirectory();

} // namespace vtx
