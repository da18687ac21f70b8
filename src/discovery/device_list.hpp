// The device list: the raw device paths of the disks whose bridge answered Identify, in the order
// in which they answered, and the arrival, removal and identification steps that change it.
#pragma once

#include "discovery/access_grant.hpp"
#include "protocol/channel_options.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vtx {

class DeviceList {
  public:
    static constexpr size_t kCapacity = 16;
    static constexpr size_t kPathField = 40; // a path of at most 39 bytes and its terminator

    enum class Added : uint8_t { Yes, Full, TooLong };

    // Appends at the end: Full when all 16 entries are in use, TooLong for a path of 40 bytes or
    // more; the list is then unchanged.
    Added Add(std::string_view path);
    // Removes the first entry equal to path; later entries move forward in order. False (and
    // nothing changed) when no entry matches.
    bool Remove(std::string_view path);
    void Clear() { count_ = 0; }

    [[nodiscard]] uint8_t Count() const { return count_; }
    [[nodiscard]] std::string Entry(size_t index) const; // empty beyond the count
    [[nodiscard]] std::vector<std::string> Paths() const;

  private:
    uint8_t count_ = 0;
    std::array<std::array<char, kPathField>, kCapacity> entries_{};
};

// The process-wide list that the window's actions and `vtxflash watch` work on. Changed only on
// the thread that runs the event loop.
extern DeviceList gDevlist;

// What a notice names: the kernel name (sdb) and the node udev made for it (/dev/sdb).
struct DiskNotice {
    enum class Kind : uint8_t { Appeared, Disappeared };
    Kind kind = Kind::Appeared;
    std::string name;
    std::string node;
};

// The raw device path of a disk: the node udev gives, or "/dev/" and the kernel name when the
// notice has none. None for a kernel name of more than 33 bytes.
[[nodiscard]] std::optional<std::string> RawDevicePath(const DiskNotice& notice);

// Sends Identify on its own context and prints "Identify test status:%02x\n" whatever the status.
// True exactly when the status is 0.
// When udisks2 refused to open the disk, refusal (if given) gets its words.
[[nodiscard]] bool DiskIdentify(const std::string& path, std::string* refusal = nullptr,
                                const ChannelOptions& options = {});

// What an arrival did, for the shells to show.
struct Arrival {
    std::string path;                                 // empty when the name was too long
    bool bridge = false;                              // Identify answered 0
    DeviceList::Added added = DeviceList::Added::Yes; // meaningful when bridge
    GrantOutcome grant;                               // the read-access grant before Identify
};

// The arrival steps, synchronously on the caller's thread: IdentifyArrival, then
// ApplyIdentification.
Arrival DiskAppeared(const DiskNotice& notice, DeviceList& list, AccessGrant& grant,
                     const ChannelOptions& options = {});

// The part of an arrival that talks to the disk, for any thread: "disk %s appeared\n", the access
// grant (when one is needed) and Identify. A name too long for a path prints one line instead.
// Identify follows a failed grant too (the node may be readable without it), but not a grant
// that was stopped. A disk that is no bridge has the access this grant gave it taken back.
[[nodiscard]] Arrival IdentifyArrival(const DiskNotice& notice, AccessGrant& grant,
                                      const ChannelOptions& options = {});

// The part that changes the list, on the list's thread: the append when Identify passed, or the
// one line that says why it did not happen (the list is full).
void ApplyIdentification(Arrival& arrival, DeviceList& list);

// "disk %s disappeared\n", then the removal of the first entry with the disk's path. True when
// an entry was removed.
bool DiskDisappeared(const DiskNotice& notice, DeviceList& list);

// Takes back the read access this login gave the disk that left, where its node (a loop
// device's stays) still carries it.
void ForgetGrant(const DiskNotice& notice, AccessGrant& grant);

// The two halves of a removal: the line (any thread), and the removal (the list's thread).
void PrintDisappeared(const DiskNotice& notice);
bool RemoveDisk(const DiskNotice& notice, DeviceList& list);

} // namespace vtx
