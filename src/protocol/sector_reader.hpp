// The one I/O seam: every sector read of the system goes through a SectorReader.
#pragma once

#include "base/device_identity.hpp"
#include "base/device_locks.hpp"
#include "base/unique_fd.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vtx {

inline constexpr uint32_t kSectorSize = 512;

// A source of 512-byte sectors addressed by LBA. Implementations: the POSIX reader over a device
// node or file, the in-process emulated bridge, and test doubles.
//
// Contract: ReadSector issues exactly one read of the sector at lba, uncached and in call order,
// and returns true exactly when all 512 bytes arrived in out. lock()/unlock() (BasicLockable)
// bracket one exchange; while held, no other exchange on the same device, from this process or
// another, may read from it.
class SectorReader {
  public:
    virtual ~SectorReader() = default;

    [[nodiscard]] virtual bool ReadSector(uint32_t lba, std::span<uint8_t, kSectorSize> out) = 0;

    // Descriptor shown in console lines; -1 when the device did not open.
    [[nodiscard]] virtual int Handle() const = 0;

    // errno of a failed open, 0 when the device is open.
    [[nodiscard]] virtual int OpenError() const { return 0; }

    // True when the last lock() could not get the exchange within its time limit: reads then
    // fail until the next lock(), so the command ends with STATUS_SEND_FAILED.
    [[nodiscard]] virtual bool ExchangeBusy() const { return false; }

    virtual void lock() = 0;
    virtual void unlock() = 0;

    // Fresh duplicates of the objects the device's locks live on (see LockAnchors), for a lease
    // that lives as long as its job. Empty where the reader has none; a lease is refused then.
    [[nodiscard]] virtual LockAnchors Anchors() const { return {}; }

    // Who the device open here is, from the descriptor itself: a path that names another device
    // since the open changes nothing. Empty where the reader cannot tell (the caller asks the
    // DeviceAccess by name then).
    [[nodiscard]] virtual std::optional<DeviceIdentity> Identity() const { return std::nullopt; }

    // Who held the exchange when the last lock() gave up: "process 4242 (vtxflash) of user alice",
    // or empty when the kernel named no living process.
    [[nodiscard]] virtual std::string ExchangeHolder() const { return ""; }

    // What the host means by the reads that follow or went before (a command sent, its result, a
    // resend): kept by a reader that records a trace, ignored by every other.
    virtual void Mark(std::string_view /*kind*/, std::string_view /*text*/) {}
};

// Reads a device node or regular file read-only with O_DIRECT | O_CLOEXEC, so each read reaches
// the device as one 512-byte read; falls back to plain read-only access only where the file
// system refuses O_DIRECT. The exchange lock is an exclusive flock() on the device's anchors (the
// node first, which also tells udev not to probe it; see LockAnchors), so exchanges through any
// other node of the same device, in this process or another, are excluded too, and only a process
// that can read the device can hold it.
//
// Another process may hold the lock for as long as one exchange takes; one that holds it far
// longer (stopped, or hung) must not stall every command for ever: lock() waits at most
// kExchangeWaitMs, says on the console after a few seconds who holds it, then gives up and the
// exchange fails as busy.
class PosixSectorReader final : public SectorReader {
  public:
    static constexpr int kExchangeWaitMs = 10000;

    explicit PosixSectorReader(const std::string& path);
    // Reads through fd, a descriptor already open read-only (one a broker such as udisks2 opened
    // for a user who may not open the node); path is the name shown.
    PosixSectorReader(UniqueFd fd, const std::string& path);
    ~PosixSectorReader() override;
    PosixSectorReader(const PosixSectorReader&) = delete;
    PosixSectorReader& operator=(const PosixSectorReader&) = delete;

    [[nodiscard]] bool ReadSector(uint32_t lba, std::span<uint8_t, kSectorSize> out) override;
    [[nodiscard]] int Handle() const override { return fd_.Get(); }
    [[nodiscard]] int OpenError() const override { return openError_; }
    [[nodiscard]] bool DirectIo() const { return direct_; }
    [[nodiscard]] bool ExchangeBusy() const override { return busy_; }
    void lock() override;
    void unlock() override;
    [[nodiscard]] LockAnchors Anchors() const override { return Duplicate(anchors_); }
    [[nodiscard]] std::optional<DeviceIdentity> Identity() const override;
    [[nodiscard]] std::string ExchangeHolder() const override { return holder_; }

  private:
    std::string path_;  // the name shown
    size_t locked_ = 0; // anchors locked by the last lock(), in order
    bool busy_ = false;
    std::string holder_;
    UniqueFd fd_;
    LockAnchors anchors_;
    int openError_ = 0;
    bool direct_ = false;
};

} // namespace vtx
