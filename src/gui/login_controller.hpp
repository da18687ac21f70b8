// The window's login: the password for the access grant, the watches it starts, and the disks
// they report, identified on the window's background worker and listed on the main thread.
#pragma once

#include "discovery/device_list.hpp"
#include "discovery/login.hpp"
#include "gui/serial_worker.hpp"

#include <QObject>
#include <QSocketNotifier>
#include <QString>

#include <memory>
#include <string>
#include <vector>

namespace vtx::gui {

class LoginController final : public QObject {
    Q_OBJECT

  public:
    // worker runs the login, the grants and the identifications in order; it must outlive this.
    // list is the window's own: the disks the watches report go into it. channel: how the
    // arrivals are identified (and the stop of their waits for udisksd).
    LoginController(SerialWorker& worker, DeviceList& list, DiskLogin::WatchStarter startWatch,
                    const std::string& grantProgram, ChannelOptions channel,
                    QObject* parent = nullptr);

    // Takes the typed password (the caller wipes its copy) and starts one more watch on the
    // worker. False, with nothing started, for a password that is too long. Through udisks2 no
    // password is taken: the one given is ignored.
    bool Login(const QString& password);

    // Whether the next logins open disks through udisks2 (polkit decides) or grant read access
    // through sudo with the password.
    void UseUdisks(bool udisks) { udisks_ = udisks; }
    [[nodiscard]] bool ViaUdisks() const { return udisks_; }

  signals:
    // The window's device list changed.
    void listChanged();
    void statusChanged(const QString& text);
    // The grant was refused or failed: why.
    void failed(const QString& why);
    // udisks2 would not open a disk (polkit said no, or udisksd failed): why. The sudo route is
    // what is left.
    void udisksRefused(const QString& why);

  private:
    void OnNotices(DiskWatch& watch);
    void OnMain(std::function<void()> apply);

    SerialWorker& worker_;
    DeviceList& list_; // main thread only
    // Its password, grant and watches are touched only on the worker; a watch's notices are taken
    // on the main thread once it has started.
    DiskLogin login_;
    bool udisks_ = false; // the main thread's; each login hands its value to the worker
    bool grantNeeded_;    // false as root: no sudo, no password
    ChannelOptions channel_;
    std::vector<std::unique_ptr<QSocketNotifier>> notifiers_;
};

} // namespace vtx::gui
