// Opening a disk through udisks2: for a user who may not open the node, udisksd opens it and
// hands the descriptor over the system bus, once polkit allows it (through the desktop's agent,
// under org.freedesktop.udisks2.open-device, or open-device-system for the machine's own disks).
// No password is typed into the tool and nothing is left on the node.
#pragma once

#include "base/error.hpp"
#include "base/unique_fd.hpp"

#include <expected>
#include <string>

namespace vtx {

// True when udisksd answers a ping on the system bus within a second.
[[nodiscard]] bool UdisksAnswers();

// Asks udisksd to open node read-only with O_DIRECT (Block.OpenDevice, mode "r"), letting polkit
// ask the user through the desktop's agent. The descriptor must name the same device as node now,
// else it is closed and refused. A refusal names udisks2's error (not authorized, no such disk)
// and what to do instead. The call ends, refused as stopped, within a tenth of a second of stopFd
// becoming readable (-1: no stop).
[[nodiscard]] std::expected<UniqueFd, Error> OpenThroughUdisks(const std::string& node,
                                                               int stopFd = -1);

// A stop for the waits of a shell's workers (ChannelOptions::stopFd): Fd() becomes readable for
// good once Stop() was called (the window is closing, the station stops). It must outlive the
// workers whose opens use it.
class BusStop {
  public:
    BusStop();
    BusStop(const BusStop&) = delete;
    BusStop& operator=(const BusStop&) = delete;
    [[nodiscard]] int Fd() const { return read_.Get(); }
    void Stop();

  private:
    UniqueFd read_;
    UniqueFd write_;
};

// Whether a failed open of a node as this process may be mended by udisks2: the process is not
// root, the open was refused for want of rights, and udisksd answers.
[[nodiscard]] bool UdisksMayOpen(int openErrno);

} // namespace vtx
