// The login and the dispatch of a watch's notices.
#include "discovery/login.hpp"
#include "base/try.hpp"

namespace vtx {

DiskLogin::DiskLogin(DeviceList& list, WatchStarter start)
    : list_(list), start_(std::move(start)) {}

std::expected<DiskWatch*, Error> DiskLogin::Login(std::string_view password) {
    VTX_TRY_VOID(grant_.SetPassword(password));
    watches_.push_back(VTX_TRY(start_()));
    return watches_.back().get();
}

std::vector<DiskLogin::Handled> DiskLogin::Dispatch(DiskWatch& watch) {
    std::vector<Handled> handled;
    for (auto& notice : watch.Take()) {
        Handled one;
        if (notice.kind == DiskNotice::Kind::Appeared && probe_ && !probe_(notice)) {
            one.probed = false;
        } else if (notice.kind == DiskNotice::Kind::Appeared) {
            one.arrival = DiskAppeared(notice, list_, grant_, channel_);
        } else {
            one.removed = DiskDisappeared(notice, list_);
            ForgetGrant(notice, grant_);
        }
        one.notice = std::move(notice);
        const bool stopped = one.arrival.grant.kind == GrantOutcome::Kind::Stopped;
        handled.push_back(std::move(one));
        if (stopped) {
            break; // the caller is stopping: the notices after this one are dropped
        }
    }
    return handled;
}

} // namespace vtx
