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
// and what to do instead.
[[nodiscard]] std::expected<UniqueFd, Error> OpenThroughUdisks(const std::string& node);

// A descriptor that becomes readable when the process wants to stop (a signalfd): every call to
// udisksd waiting then ends at once, refused as stopped. -1 for none. Not owned.
void SetBusStopDescriptor(int fd);
// Ends every call to udisksd that waits now or later in this process (a stop signal was taken):
// each is refused as stopped within a tenth of a second.
void StopBusCalls();

// While it lives, calls to udisksd in this process end as stopped once Stop() was called (the
// window is closing and its workers must end). It must outlive the workers that make the calls.
class BusStop {
  public:
    BusStop();
    ~BusStop();
    BusStop(const BusStop&) = delete;
    BusStop& operator=(const BusStop&) = delete;
    void Stop();

  private:
    UniqueFd read_;
    UniqueFd write_;
};

// Whether a failed open of a node as this process may be mended by udisks2: the process is not
// root, the open was refused for want of rights, and udisksd answers.
[[nodiscard]] bool UdisksMayOpen(int openErrno);

} // namespace vtx
