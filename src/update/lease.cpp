// Leases as read locks on bytes of the device's own anchors, tested and set in one hold of the
// exchange lock.
#include "update/lease.hpp"

#include "base/files.hpp"

#include <cerrno>
#include <mutex>
#include <unistd.h>

namespace vtx {
namespace {

// The anchor and byte of another holder whose lease conflicts with mode, if any.
struct Conflict {
    // Borrowed from the anchors that were searched; it is not closed here and is valid only while
    // they are open.
    int fd = -1;
    LockByte byte = LockByte::ExclusiveLease;
};

std::optional<Conflict> FindConflict(const LockAnchors& anchors, LeaseMode mode) {
    for (const auto& anchor : anchors.fds) {
        // Another holder's exclusive lease conflicts with both modes, so it is tested whatever the
        // mode.
        if (ByteLockedByOther(anchor.Get(), LockByte::ExclusiveLease)) {
            return Conflict{anchor.Get(), LockByte::ExclusiveLease};
        }
        // A shared lease blocks only a job that wants to change the bridge; two readers can hold
        // theirs side by side.
        if (mode == LeaseMode::Exclusive &&
            ByteLockedByOther(anchor.Get(), LockByte::SharedLease)) {
            return Conflict{anchor.Get(), LockByte::SharedLease};
        }
    }
    return std::nullopt;
}

std::string Holder(const Conflict& conflict) {
    std::string holder = LockHolder(conflict.fd, conflict.byte);
    if (holder.empty()) {
        holder = "another process";
    } else if (holder.starts_with("process " + std::to_string(::getpid()) + " ")) {
        // Two jobs in one process conflict too, and the message then reads "another job of this
        // process 42 ...".
        holder = "another job of this " + holder;
    }
    return holder + (conflict.byte == LockByte::ExclusiveLease ? " is changing the bridge"
                                                               : " is reading its flash");
}

} // namespace

std::optional<std::string> DeviceLease::ExclusiveHolder(const SectorReader& reader) {
    const LockAnchors anchors = reader.Anchors();
    for (const auto& anchor : anchors.fds) {
        if (ByteLockedByOther(anchor.Get(), LockByte::ExclusiveLease)) {
            const std::string holder = LockHolder(anchor.Get(), LockByte::ExclusiveLease);
            // Unlike the test in Acquire, a lease of this process is skipped, and the search goes
            // on with the remaining anchors.
            if (holder.starts_with("process " + std::to_string(::getpid()) + " ")) {
                continue; // this process's own job
            }
            return holder.empty() ? "another process" : holder;
        }
    }
    return std::nullopt;
}

std::expected<DeviceLease, Error> DeviceLease::Acquire(SectorReader& reader,
                                                       DeviceIdentity identity,
                                                       const std::string& device, LeaseMode mode) {
    DeviceLease lease;
    lease.identity_ = std::move(identity);
    // The lease owns the anchors from here on, so every early return below closes them, and with
    // them any lock already set.
    lease.anchors_ = reader.Anchors();
    // With no anchors the loops below would find no conflict and set no lock, and the job would
    // run believing it held a lease.
    if (lease.anchors_.fds.empty()) {
        return std::unexpected(Error{ErrorKind::Device, EBADF,
                                     "cannot take the lease on " + device +
                                         ": the device is not open; check the path"});
    }
    // Held until the function returns, so that no other process can slip in between the conflict
    // test and the setting of the locks.
    std::scoped_lock exchange(reader);
    // Locking through scoped_lock gives no result, so a wait that ran out has to be asked for
    // here, before the conflict test relies on the exchange lock.
    if (reader.ExchangeBusy()) {
        const std::string holder = reader.ExchangeHolder();
        return std::unexpected(
            Error{ErrorKind::Busy, EWOULDBLOCK,
                  device + " is busy: " + (holder.empty() ? "another process" : holder) +
                      " has held its exchange lock for more than " +
                      std::to_string(PosixSectorReader::kExchangeWaitMs / 1000) +
                      " s; wait until it has finished, then try again"});
    }
    if (const auto conflict = FindConflict(lease.anchors_, mode)) {
        return std::unexpected(Error{ErrorKind::Busy, EWOULDBLOCK,
                                     device + " is busy: " + Holder(*conflict) +
                                         "; wait until it has finished, then try again"});
    }
    const LockByte byte =
        mode == LeaseMode::Exclusive ? LockByte::ExclusiveLease : LockByte::SharedLease;
    // The lock goes on every anchor, as FindConflict in another process looks through all of its
    // own.
    for (const auto& anchor : lease.anchors_.fds) {
        if (!SetByteLock(anchor.Get(), byte, true)) {
            // Saved at once, because building the message may overwrite errno.
            const int errnum = errno;
            return std::unexpected(Error{ErrorKind::Device, errnum,
                                         "cannot take the lease on " + device + ": " +
                                             ErrnoText(errnum) +
                                             "; the file system may not support locks"});
        }
    }
    return lease;
}

} // namespace vtx
