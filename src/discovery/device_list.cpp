// The device list and the steps of an arrival and a removal.
#include "discovery/device_list.hpp"

#include "discovery/access_grant.hpp"
#include "discovery/discovery.hpp"
#include "protocol/command.hpp"
#include "protocol/console.hpp"

#include <algorithm>
#include <cstring>

namespace vtx {

DeviceList gDevlist;

namespace {

// The limit covers the bare kernel name. The fallback in RawDevicePath adds only the 5 bytes of
// "/dev/", so the longest path it builds is 38 bytes.
constexpr size_t kLongestName = 33; // "/dev/r" + 33 bytes + NUL fill a 40-byte buffer

} // namespace

DeviceList::Added DeviceList::Add(std::string_view path) {
    // A path of 39 bytes passes and leaves the last byte of the field for its NUL; 40 would fill
    // it. Length is tested before room, so an overlong path gives TooLong even when the list is
    // full.
    if (path.size() >= kPathField) {
        return Added::TooLong;
    }
    if (count_ >= kCapacity) {
        return Added::Full;
    }
    auto& entry = entries_[count_];
    // The slot may still hold a removed path, since Remove and Clear only lower the count. Zeroing
    // it first ends the new string, however short it is.
    entry.fill('\0');
    std::copy(path.begin(), path.end(), entry.begin());
    ++count_;
    return Added::Yes;
}

bool DeviceList::Remove(std::string_view path) {
    for (size_t i = 0; i < count_; ++i) {
        if (std::string_view(entries_[i].data()) == path) {
            // With three entries and a match at 0, entries 1 and 2 move to 0 and 1 and the count
            // becomes 2. Slot 2 keeps its old bytes, which Entry and Paths don't read because they
            // stop at the count.
            std::move(entries_.begin() + static_cast<ptrdiff_t>(i) + 1, entries_.begin() + count_,
                      entries_.begin() + static_cast<ptrdiff_t>(i));
            --count_;
            return true;
        }
    }
    return false;
}

std::string DeviceList::Entry(size_t index) const {
    return index < count_ ? std::string(entries_[index].data()) : std::string();
}

std::vector<std::string> DeviceList::Paths() const {
    std::vector<std::string> paths;
    for (size_t i = 0; i < count_; ++i) {
        paths.emplace_back(entries_[i].data());
    }
    return paths;
}

std::optional<std::string> RawDevicePath(const DiskNotice& notice) {
    // The name is checked even when the notice carries a node, so such a disk has no path at
    // arrival or at removal.
    if (notice.name.empty() || notice.name.size() > kLongestName) {
        return std::nullopt;
    }
    return notice.node.empty() ? "/dev/" + notice.name : notice.node;
}

bool DiskIdentify(const std::string& path, std::string* refusal, const ChannelOptions& options) {
    auto context = OpenDiskContext(path, refusal, options);
    if (!context) {
        return false; // the allocation that failed has printed its line
    }
    const uint32_t status = WithFreshAnswer(*context, [&] { return IFCmdIdentify(*context); });
    ConsolePrintf("Identify test status:");
    ConsolePrintf("%02x\n", status);
    CloseCommandContext(std::move(context));
    return status == 0;
}

void ApplyIdentification(Arrival& arrival, DeviceList& list) {
    if (!arrival.bridge) {
        return;
    }
    arrival.added = list.Add(arrival.path);
    if (arrival.added == DeviceList::Added::Full) {
        ConsolePrintf("device list full (%zu bridges): %s is not listed\n", DeviceList::kCapacity,
                      arrival.path.c_str());
    }
}

Arrival IdentifyArrival(const DiskNotice& notice, AccessGrant& grant,
                        const ChannelOptions& options) {
    ConsolePrintf("disk %s appeared\n", notice.name.c_str());
    Arrival arrival;
    const auto path = RawDevicePath(notice);
    if (!path) {
        ConsolePrintf("disk name %.40s... is longer than %zu bytes: disk skipped\n",
                      notice.name.c_str(), kLongestName);
        return arrival;
    }
    if (path->size() >= DeviceList::kPathField) {
        ConsolePrintf("device path %.40s... is longer than %zu bytes: disk skipped\n",
                      path->c_str(), DeviceList::kPathField - 1);
        return arrival;
    }
    arrival.path = *path;
    arrival.grant = grant.Grant(arrival.path);
    if (arrival.grant.kind != GrantOutcome::Kind::Stopped) {
        std::string refusal;
        arrival.bridge = DiskIdentify(arrival.path, &refusal, options);
        if (!refusal.empty() && arrival.grant.Ok()) {
            arrival.grant = GrantOutcome{GrantOutcome::Kind::Failed, -1, refusal};
        }
    }
    // Read access is for bridges only: a disk that is none is not left readable.
    if (!arrival.bridge) {
        grant.Revoke(arrival.path);
    }
    return arrival;
}

void ForgetGrant(const DiskNotice& notice, AccessGrant& grant) {
    if (const auto path = RawDevicePath(notice)) {
        grant.Revoke(*path);
    }
}

Arrival DiskAppeared(const DiskNotice& notice, DeviceList& list, AccessGrant& grant,
                     const ChannelOptions& options) {
    Arrival arrival = IdentifyArrival(notice, grant, options);
    ApplyIdentification(arrival, list);
    return arrival;
}

void PrintDisappeared(const DiskNotice& notice) {
    ConsolePrintf("disk %s disappeared\n", notice.name.c_str());
}

bool RemoveDisk(const DiskNotice& notice, DeviceList& list) {
    const auto path = RawDevicePath(notice);
    // A notice without a path leaves the list alone and gives false; such a disk was skipped on
    // arrival too.
    return path && list.Remove(*path);
}

bool DiskDisappeared(const DiskNotice& notice, DeviceList& list) {
    PrintDisappeared(notice);
    return RemoveDisk(notice, list);
}

} // namespace vtx
