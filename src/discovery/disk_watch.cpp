// The whole-disk watch over a libudev monitor.
#include "discovery/disk_watch.hpp"
#include "base/try.hpp"

#include "base/unique_fd.hpp"
#include "discovery/udev_ptr.hpp"

#include <cerrno>
#include <cstdlib>
#include <libudev.h>
#include <map>
#include <sys/epoll.h>
#include <sys/eventfd.h>

namespace vtx {
namespace {

// Turns udev's monitor events and one listing of the present disks into arrival and removal
// notices. Start builds the object, and Open sets up the monitor, the descriptors and the listing
// in that order. Listed disks and later events both go through Handle, which compares a disk's
// media state with the attached_ map and emits a notice just when the two differ. Notices from the
// listing wait in pending_ behind an eventfd, while later events stay queued in the monitor until
// Take receives them.
bool HasMedia(udev_device* device) {
    return std::strtoull(UdevText(udev_device_get_sysattr_value(device, "size")).c_str(), nullptr,
                         10) > 0;
}

class UdevDiskWatch final : public DiskWatch {
    // make_unique needs a public constructor, so this private type restricts it instead: outside
    // code cannot name Key, and the explicit constructor stops a bare {} from converting to one.
    struct Key {
        explicit Key() = default;
    };

  public:
    explicit UdevDiskWatch(Key /*only Start makes watches*/) {}

    [[nodiscard]] int Fd() const override { return epoll_.Get(); }

    std::vector<DiskNotice> Take() override {
        // The listing's notices go out ahead of anything the monitor has queued, which keeps the
        // order of events. On later calls pending_ is empty and the eventfd read fails without
        // blocking, so just the monitor contributes.
        std::vector<DiskNotice> notices = std::move(pending_);
        pending_.clear();
        uint64_t value = 0;
        (void)!::read(ready_.Get(), &value, sizeof value); // the start's notices are taken
        // Receives until the monitor gives null. An event that changes nothing adds no notice, so
        // the result can be empty even though the descriptor was readable.
        while (UdevPtr<udev_device> device{udev_monitor_receive_device(monitor_.get())}) {
            Handle(device.get(), UdevText(udev_device_get_action(device.get())), notices);
        }
        return notices;
    }

    static std::expected<std::unique_ptr<DiskWatch>, Error> Start() {
        auto watch = std::make_unique<UdevDiskWatch>(Key{});
        VTX_TRY_VOID(watch->Open());
        return watch;
    }

  private:
    std::expected<void, Error> Open() {
        context_.reset(udev_new());
        if (!context_) {
            return std::unexpected(Error{ErrorKind::Internal, errno, "cannot reach udev"});
        }
        // The monitor listens before the disks are listed, so no arrival falls between the two;
        // one that shows in both is reported once.
        monitor_.reset(udev_monitor_new_from_netlink(context_.get(), "udev"));
        if (!monitor_ ||
            udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "block", "disk") < 0 ||
            udev_monitor_enable_receiving(monitor_.get()) < 0) {
            return std::unexpected(Error{ErrorKind::Internal, errno,
                                         "cannot watch the disks: the udev monitor did not start "
                                         "(is systemd-udevd running?)"});
        }
        ready_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!ready_ || !epoll_) {
            return std::unexpected(
                Error{ErrorKind::Internal, errno, "cannot watch the disks: no event descriptor"});
        }
        // Without EPOLLET the registration is level-triggered: the epoll descriptor stays readable
        // until Take has emptied both sources, so a caller that wakes late misses nothing.
        for (const int fd : {udev_monitor_get_fd(monitor_.get()), ready_.Get()}) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd, &event) != 0) {
                return std::unexpected(Error{ErrorKind::Internal, errno,
                                             "cannot watch the disks: epoll refused a descriptor"});
            }
        }
        UdevPtr<udev_enumerate> enumerate(udev_enumerate_new(context_.get()));
        if (!enumerate) {
            return std::unexpected(Error{ErrorKind::Internal, errno, "cannot list the disks"});
        }
        udev_enumerate_add_match_subsystem(enumerate.get(), "block");
        udev_enumerate_add_match_property(enumerate.get(), "DEVTYPE", "disk");
        if (udev_enumerate_scan_devices(enumerate.get()) < 0) {
            return std::unexpected(Error{ErrorKind::Internal, errno, "cannot list the disks"});
        }
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate.get())) {
            UdevPtr<udev_device> device(
                udev_device_new_from_syspath(context_.get(), udev_list_entry_get_name(entry)));
            // A disk can vanish between the scan and this lookup; it is then skipped and the start
            // still succeeds.
            if (device) {
                Handle(device.get(), "add", pending_);
            }
        }
        if (!pending_.empty()) {
            const uint64_t one = 1;
            (void)!::write(ready_.Get(), &one, sizeof one);
        }
        return {};
    }

    void Handle(udev_device* device, const std::string& action, std::vector<DiskNotice>& out) {
        if (UdevText(udev_device_get_devtype(device)) != "disk") {
            return;
        }
        const dev_t key = udev_device_get_devnum(device);
        const auto known = attached_.find(key);
        // A removal is decided without reading sysfs. Otherwise a missing size attribute becomes
        // empty text, which parses as 0 and counts as no media.
        const bool media = action != "remove" && HasMedia(device);
        // For a card reader, an add with size 0 does nothing, a change to size 62333952 reports
        // Appeared, a second such change does nothing, a change back to 0 reports Disappeared, and
        // the final remove finds no entry and stays silent.
        if (media && known == attached_.end()) {
            DiskNotice notice{DiskNotice::Kind::Appeared, UdevText(udev_device_get_sysname(device)),
                              UdevText(udev_device_get_devnode(device))};
            if (notice.node.empty()) {
                return; // no node to open (yet): a later event brings it
            }
            attached_.emplace(key, notice);
            out.push_back(std::move(notice));
        } else if (!media && known != attached_.end()) {
            // Copied before the erase invalidates the iterator, so the removal carries the same
            // names as the arrival did.
            DiskNotice notice = known->second;
            notice.kind = DiskNotice::Kind::Disappeared;
            attached_.erase(known);
            out.push_back(std::move(notice));
        }
    }

    UdevPtr<udev> context_;
    UdevPtr<udev_monitor> monitor_;
    UniqueFd ready_; // an eventfd, readable while the start's notices wait
    UniqueFd epoll_; // the monitor and ready_: one descriptor for the caller's loop
    std::vector<DiskNotice> pending_;
    std::map<dev_t, DiskNotice> attached_; // by device number; the names a removal reports
};

} // namespace

std::expected<std::unique_ptr<DiskWatch>, Error> StartDiskWatch() {
    return UdevDiskWatch::Start();
}

} // namespace vtx
