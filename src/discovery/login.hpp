// The login: the password for the access grant, and one more whole-disk watch per login, all on
// the thread that runs the event loop.
#pragma once

#include "base/error.hpp"
#include "discovery/access_grant.hpp"
#include "discovery/device_list.hpp"
#include "discovery/disk_watch.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace vtx {

class DiskLogin {
  public:
    using WatchStarter = std::function<std::expected<std::unique_ptr<DiskWatch>, Error>()>;

    explicit DiskLogin(DeviceList& list = gDevlist, WatchStarter start = StartDiskWatch);

    // Stores the password (later grants use it) and starts one more watch beside the earlier
    // ones; nothing is printed. A password of 40 bytes or more is refused: nothing is stored and
    // no watch starts. Gives the new watch, owned here for the life of the login.
    [[nodiscard]] std::expected<DiskWatch*, Error> Login(std::string_view password);

    // Handles the notices waiting on one watch, one at a time, synchronously: arrivals are
    // granted, identified and appended, removals taken out. Gives what happened, in order; a
    // grant stopped by the grant's stop descriptor ends the dispatch there.
    struct Handled {
        DiskNotice notice;
        Arrival arrival;      // for an arrival
        bool removed = false; // for a removal: an entry was taken out
        bool probed = true;   // for an arrival: false when the probe filter left it alone
    };
    std::vector<Handled> Dispatch(DiskWatch& watch);

    // Arrivals the filter says no to are neither granted nor sent any command (a station probes
    // only the disks at its ports); none set: every arrival is probed.
    using ProbeFilter = std::function<bool(const DiskNotice&)>;
    void OnlyProbe(ProbeFilter filter) { probe_ = std::move(filter); }
    // How the arrivals' Identify talks to the bridge (answer wait, trace): the shell's run's.
    void UseChannel(ChannelOptions options) { channel_ = std::move(options); }

    [[nodiscard]] const std::vector<std::unique_ptr<DiskWatch>>& Watches() const {
        return watches_;
    }
    [[nodiscard]] AccessGrant& Grant() { return grant_; }
    [[nodiscard]] DeviceList& List() { return list_; }

  private:
    DeviceList& list_;
    WatchStarter start_;
    AccessGrant grant_;
    ProbeFilter probe_;
    ChannelOptions channel_;
    std::vector<std::unique_ptr<DiskWatch>> watches_;
};

} // namespace vtx
