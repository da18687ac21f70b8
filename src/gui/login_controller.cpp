// The window's login: the access grant's password, the watches it starts, the disks it finds.
#include "gui/login_controller.hpp"

#include "discovery/access_grant.hpp"
#include "discovery/device_list.hpp"
#include "gui/words.hpp"

#include <QMetaObject>

#include <cstring>

namespace vtx::gui {

// Turns a login into a running disk watch and keeps the device list in step with what the watches
// report. The login, the grants and the identifications are posted to the worker; their results
// come back through OnMain, where the list is changed and signals are emitted. Once a watch has
// started, a socket notifier calls OnNotices when there is something to read, and each notice
// makes the same trip. The grant's program and the channel are set in the constructor, before any
// task is posted.
LoginController::LoginController(SerialWorker& worker, DeviceList& list,
                                 DiskLogin::WatchStarter startWatch,
                                 const std::string& grantProgram, ChannelOptions channel,
                                 QObject* parent)
    : QObject(parent), worker_(worker), list_(list), login_(list, std::move(startWatch)),
      // A grant program stands in for sudo as if the window ran as a user (tests).
      grantNeeded_(AccessGrant::Needed() || !grantProgram.empty()), channel_(std::move(channel)) {
    login_.Grant().SetProgram(grantProgram);
    login_.UseChannel(channel_);
}

// Queued even when called on the main thread, so the worker never waits for the window. Calls run
// in the order they were posted, and Qt drops those still pending when this object is destroyed.
void LoginController::OnMain(std::function<void()> apply) {
    QMetaObject::invokeMethod(this, std::move(apply), Qt::QueuedConnection);
}

// True means only that the login was handed to the worker; a failure there arrives later through
// statusChanged.
bool LoginController::Login(const QString& typed) {
    // The password goes into locked memory at once; the UTF-8 copy is wiped.
    QByteArray bytes = typed.toUtf8();
    // The limit counts UTF-8 bytes, not characters: twenty "é" make 40 bytes and are refused.
    if (static_cast<size_t>(bytes.size()) > AccessGrant::kLongestPassword) {
        ::explicit_bzero(bytes.data(), static_cast<size_t>(bytes.size()));
        emit statusChanged(tr("The password is longer than 39 bytes; it was not taken and no "
                              "watch was started."));
        return false;
    }
    // Shared, because the posted task uses the buffer after this function has returned.
    auto password = std::make_shared<SecretBuffer>();
    if (!udisks_) {
        password->Assign(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())));
    }
    ::explicit_bzero(bytes.data(), static_cast<size_t>(bytes.size()));
    emit statusChanged(udisks_ ? tr("Watching the disks through udisks2 ...")
                               : tr("Logging in ..."));
    // Stored and the watch started on the worker, in order with the grants that use the password.
    worker_.Post([this, password, udisks = udisks_] {
        // This is the route as it was when Login was called; a later UseUdisks does not change a
        // login already posted.
        if (udisks) {
            login_.Grant().UseUdisks();
        } else {
            login_.Grant().UseSudo();
        }
        auto started = login_.Login(password->View());
        // Wiped whether or not the login succeeded.
        password->Wipe();
        OnMain([this, started] {
            if (!started) {
                emit statusChanged(Words::Of(started.error()));
                return;
            }
            emit statusChanged(
                udisks_ ? tr("Watching the disks: they open through udisks2, and the desktop "
                             "asks for authorization.")
                : !grantNeeded_ ? tr("Watching the disks: running as root, every disk opens "
                                     "without a password.")
                                : tr("Watching the disks: sudo checks the password at the first "
                                     "disk that arrives."));
            DiskWatch* watch = *started;
            // The notifier works through the event loop of the thread it is created in, hence the
            // trip back to the main thread first. notifiers_ is declared after login_ and so is
            // destroyed before it, which ends the notifiers before the watches they read from.
            auto notifier =
                std::make_unique<QSocketNotifier>(watch->Fd(), QSocketNotifier::Read, this);
            connect(notifier.get(), &QSocketNotifier::activated, this,
                    [this, watch] { OnNotices(*watch); });
            notifiers_.push_back(std::move(notifier));
            OnNotices(*watch); // the disks already attached
        });
    });
    return true;
}

// Runs on the main thread, and only takes the notices there. Arrivals and departures both go
// through the worker and then OnMain, which keeps their order: a disk that appears and vanishes at
// once is listed first and removed after, not left behind.
void LoginController::OnNotices(DiskWatch& watch) {
    for (auto& notice : watch.Take()) {
        if (notice.kind == DiskNotice::Kind::Appeared) {
            worker_.Post([this, notice] {
                Arrival arrival = IdentifyArrival(notice, login_.Grant(), channel_);
                // Without a path there is nothing to list, so the arrival ends here with no
                // message.
                if (arrival.path.empty()) {
                    return;
                }
                OnMain([this, arrival]() mutable {
                    using Kind = GrantOutcome::Kind;
                    // The order of the cases matters. A refused password is reported first; any
                    // other failure while udisks2 is in use goes to udisksRefused, so the window
                    // can offer the sudo route. With sudo, RefusedBefore stays silent, as it
                    // repeats a refusal rather than bringing a new one.
                    if (arrival.grant.kind == Kind::Refused) {
                        const QString why = tr("Wrong password: sudo refused it. Log in again with "
                                               "the right one; until then no disk is granted.");
                        emit statusChanged(why);
                        emit failed(why);
                    } else if (!arrival.grant.Ok() && udisks_) {
                        const QString why = QString::fromStdString(arrival.grant.reason);
                        emit statusChanged(why);
                        emit udisksRefused(why);
                    } else if (!arrival.grant.Ok() && arrival.grant.kind != Kind::RefusedBefore) {
                        emit statusChanged(tr("Read access to %1 could not be granted: %2")
                                               .arg(QString::fromStdString(arrival.path),
                                                    QString::fromStdString(arrival.grant.reason)));
                        emit failed(QString::fromStdString(arrival.grant.reason));
                    }
                    // Reached whatever the grant's outcome, so a disk that could not be opened is
                    // still handed to the list.
                    ApplyIdentification(arrival, list_);
                    emit listChanged();
                });
            });
        } else {
            worker_.Post([this, notice] {
                PrintDisappeared(notice);
                // Done on the worker, in turn with the grants, so it cannot overlap one still
                // being made.
                ForgetGrant(notice, login_.Grant());
                OnMain([this, notice] {
                    (void)RemoveDisk(notice, list_);
                    emit listChanged();
                });
            });
        }
    }
}

} // namespace vtx::gui
