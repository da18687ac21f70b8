// The one I/O seam: every sector read of the system goes through a SectorReader.
#pragma once

#include "base/unique_fd.hpp"

#include <cstdint>
#include <memory>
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

    // What the host means by the reads that follow or went before (a command sent, its result, a
    // resend): kept by a reader that records a trace, ignored by every other.
    virtual void Mark(std::string_view /*kind*/, std::string_view /*text*/) {}
};

// Reads a device node or regular file read-only with O_DIRECT | O_CLOEXEC, so each read reaches
// the device as one 512-byte read; falls back to plain read-only access only where the file
// system refuses O_DIRECT. The exchange lock is an exclusive flock() on the node (which also tells
// udev not to probe it) and on the device's lock files, keyed on its identity, so exchanges through
// any other node of the same device, in this process or another, are excluded too.
//
// Another process may hold the lock for as long as one exchange takes; one that holds it far
// longer (stopped, or another user's flock on the shared lock file) must not stall every command
// for ever: lock() waits at most kExchangeWait, then gives up and the exchange fails as busy.
class PosixSectorReader final : public SectorReader {
  public:
    static constexpr int kExchangeWaitMs = 10000;

    explicit PosixSectorReader(const std::string& path);
    // Reads through fd, a descriptor already open read-only on path (one a broker such as udisks2
    // opened for a user who may not open the node); the exchange locks are keyed on path as above.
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

  private:
    void TakeExchangeKeys(const std::string& path);

    size_t locked_ = 0; // locks taken by the last lock(): the node first, then the lock files
    bool busy_ = false;
    UniqueFd fd_;
    std::vector<UniqueFd> exchangeLocks_; // one per identity key, in key order
    std::vector<std::string> exchangeKeys_;
    UniqueFd wantLock_; // the device's ".want" file: shared while waiting, tested after unlock
    int openError_ = 0;
    bool direct_ = false;
};

} // namespace vtx
