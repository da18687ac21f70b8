// The whole-disk watch: the disks already attached, then each arrival and removal, as notices an
// event loop collects when the watch's descriptor is readable.
#pragma once

#include "base/error.hpp"
#include "discovery/device_list.hpp"

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace vtx {

class DiskWatch {
  public:
    virtual ~DiskWatch() = default;

    // Readable while notices wait; what an event loop (poll, a QSocketNotifier) waits on.
    [[nodiscard]] virtual int Fd() const = 0;

    // The notices waiting now, in the order they happened; the first call gives every whole disk
    // that was attached when the watch started.
    [[nodiscard]] virtual std::vector<DiskNotice> Take() = 0;
};

// A watch on udev's announcements of block devices of type disk (never partitions). A disk counts
// as attached while it has media (a size above 0): it appears on an `add` with media or a `change`
// that gives it media, and disappears on `remove` or a `change` that takes the media away; other
// changes (udev's own probing, a partition table reread) are not notices.
[[nodiscard]] std::expected<std::unique_ptr<DiskWatch>, Error> StartDiskWatch();

} // namespace vtx
