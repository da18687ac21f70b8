// Locks that live on a device itself: only a process that has the device open can take them, so
// no other user of the machine can hold them against one who can read the disk.
#pragma once

#include "base/unique_fd.hpp"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vtx {

// The objects of one device that its locks are taken on, each a descriptor of its own: the node
// it was opened through, and, where this process may open them read-only, the other objects the
// same device is reached through (the kernel's own node of a block device when the one opened is
// another node of it, a loop device's backing file). Two processes that reach the device through
// any of these meet on at least one of them.
//
// The exchange is an exclusive flock() on every anchor, node first (udev does not probe a node
// locked so). Leases and the "someone waits" sign are open-file-description read locks on bytes
// of the anchors (fcntl F_OFD_SETLK, which a descriptor open for reading may take), set and
// tested only while the exchange is held, so testing and setting are one step for every process.
struct LockAnchors {
    std::vector<UniqueFd> fds;
};

// The anchors of the device open as deviceFd: a duplicate of deviceFd first (the same open file
// description, so the process's own exchange and lease never exclude each other through it),
// then the others. Empty when deviceFd is not open.
[[nodiscard]] LockAnchors AnchorsOf(int deviceFd);

// The same anchors again, each its own duplicate.
[[nodiscard]] LockAnchors Duplicate(const LockAnchors& anchors);

// The bytes of the anchors that the read locks stand on.
enum class LockByte : off_t {
    ExclusiveLease = 0, // held by a job that changes the bridge
    SharedLease = 1,    // held by a job that reads the flash for its whole run
    Waiting = 2,        // held while a process waits for the exchange
};

// Sets (true) or clears the read lock on byte of fd. False when the kernel refused it.
bool SetByteLock(int fd, LockByte byte, bool set);

// True when another open file description holds a read lock on byte of fd's file.
[[nodiscard]] bool ByteLockedByOther(int fd, LockByte byte);

// Who holds a lock on the file open as fd: "process 4242 (vtxflash) of user alice", for the first
// living process the kernel lists with a lock of that kind on it (a flock when byte is empty, else
// the read lock on that byte). A process other than this one is preferred; one that has ended is
// never named. Empty when the kernel names none.
[[nodiscard]] std::string LockHolder(int fd, std::optional<LockByte> byte);

} // namespace vtx
