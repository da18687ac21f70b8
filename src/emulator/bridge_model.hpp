// The emulated VTX7740: decodes packets from the order of sector reads, runs the commands on a
// NOR flash and a register file, and answers through the acknowledgement sector. It is strict:
// every deviation of the host from the packet format is dropped and reported as a violation.
#pragma once

#include "emulator/faults.hpp"
#include "protocol/sector_reader.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vtx::emu {

// Flash bytes that carry the firmware version shown in registers 0xFF1 to 0xFF6: the six bytes
// right after the 128-byte configuration table.
inline constexpr uint32_t kVersionOffset = 0x80;
inline constexpr uint32_t kVersionLength = 6;
inline constexpr uint16_t kFirstVersionRegister = 0xFF1;

// How the capabilities answer is laid out. The tools must not depend on either.
enum class CapabilitiesLayout : uint8_t {
    FlashKiBAt18, // bytes 18-19: the flash size in KiB, high byte first
    Other,        // bytes 18-19: a revision word that reads as 32 KiB; the size in bytes at 24-27
};

struct BridgeConfig {
    uint32_t flashSize = 128 * 1024;
    CapabilitiesLayout capabilities = CapabilitiesLayout::FlashKiBAt18;
    uint64_t diskSectors = 128 * 1024; // 64 MiB of emulated disk
    uint32_t answerDelayPolls = 0;     // reads of 0x11 that still show disk data before the answer
    // A lagging bridge: for this many reads of 0x11 after each packet the sector still shows the
    // answer before it. An answer nobody polled for shows only once the next packet begins, so a
    // read before a packet can show an answer older still.
    uint32_t answerLagPolls = 0;
    // Per opcode: how long in real time the bridge works on a command before its answer shows
    // (a flash erase takes its time), in microseconds.
    std::map<uint8_t, uint32_t> answerDelayMicros;
    std::vector<Fault> faults;
};

struct BridgeStats {
    uint64_t reads = 0;
    uint64_t packets = 0;  // whole packets with a good CRC
    uint64_t commands = 0; // packets executed and answered
    std::map<uint8_t, uint64_t> commandsByOpcode;
    std::vector<std::string> violations;
    uint64_t faultsFired = 0;
    uint64_t foreignReads = 0;
    uint64_t flashErases = 0;
    uint64_t flashWrites = 0;
    bool poweredOff = false;
};

class BridgeModel {
  public:
    explicit BridgeModel(BridgeConfig config);

    // Foreign: a read that cannot belong to a packet (part of a multi-sector request, as udev's
    // probing or the page cache make); it gets the disk's data and breaks a packet in progress
    // without counting as a violation.
    enum class Origin : uint8_t { Sector, Foreign };

    // One sector read as the disk sees it. Returns the number of bytes delivered: 512, fewer for
    // an injected short read, 0 for a read error or a read beyond the disk.
    [[nodiscard]] size_t Read(uint64_t lba, std::span<uint8_t, kSectorSize> out,
                              Origin origin = Origin::Sector);

    // Flash contents, for persistence and tests. LoadFlash copies min(size) bytes.
    [[nodiscard]] std::vector<uint8_t> Flash() const;
    void LoadFlash(std::span<const uint8_t> bytes);
    [[nodiscard]] std::array<uint8_t, kVersionLength> Version() const;

    // Called after every erase or write with the flash range that changed.
    void OnFlashChange(std::function<void(uint32_t offset, std::span<const uint8_t>)> callback);

    void AddFault(const Fault& fault);
    void SetAnswerDelay(uint32_t polls);
    void SetAnswerLag(uint32_t polls);
    // Ends a power cut: the bridge answers again, with an empty acknowledgement sector.
    void PowerOn();

    [[nodiscard]] BridgeStats Stats() const;
    [[nodiscard]] uint64_t DiskSectors() const { return config_.diskSectors; }

    // Serialises exchanges of in-process readers, as an exclusive lock on a device node would.
    std::mutex& ExchangeMutex() { return exchange_; }
    // A file of this bridge's own (an anonymous memory file) that leases on it are taken on, as
    // they are on a real device's node: each reader opens it anew, so two leases meet.
    [[nodiscard]] int LockFile() const { return lockFile_.Get(); }

  private:
    enum class Phase : uint8_t { Idle, Packet };
    struct Answer {
        uint8_t status = 0;
        std::vector<uint8_t> data;
    };

    void DiskData(uint64_t lba, std::span<uint8_t, kSectorSize> out) const;
    void HandlePacketRead(uint32_t lba);
    void Violation(std::string text);
    void Drop();
    void CompletePacket();
    Answer Execute(uint8_t opcode);
    void EraseSector(uint32_t address);
    void WriteChunk(uint32_t address, std::span<const uint8_t> bytes);
    bool CheckFrame(uint8_t opcode);
    void PublishAnswer(const Answer& answer);
    uint32_t PacketLength() const;
    Fault* MatchCommandFault(FaultKind kind, uint8_t opcode, std::optional<uint32_t> address);
    Fault* MatchLbaFault(FaultKind kind, uint64_t lba);
    // Fires still to come, and as many commands executed as the fault waits for.
    [[nodiscard]] bool Armed(const Fault& fault) const;

    BridgeConfig config_;
    mutable std::mutex mutex_;
    std::mutex exchange_;
    UniqueFd lockFile_;
    std::vector<uint8_t> flash_;
    std::vector<uint8_t> registers_;
    std::function<void(uint32_t, std::span<const uint8_t>)> onFlashChange_;
    BridgeStats stats_;

    // Decoder state of the packet being read.
    Phase phase_ = Phase::Idle;
    std::array<uint8_t, 148> bytes_{};
    uint32_t position_ = 0; // packet bytes decoded so far (header words count two each)
    uint32_t previous_ = 0;
    bool separatorSeen_ = false;
    uint32_t readsInPacket_ = 0;
    Fault* stray_ = nullptr;
    bool strayDropped_ = false; // a foreign read dropped the packet the host is still sending

    // Acknowledgement sector.
    std::array<uint8_t, kSectorSize> ack_{};
    bool ackVisible_ = false;
    bool pending_ = false; // an answer waits for its delay to pass
    uint32_t delayLeft_ = 0;
    std::chrono::steady_clock::time_point publishAt_{}; // and not before this
    Answer pendingAnswer_;
    bool bistRunning_ = false;
    std::array<uint8_t, 3> bistParameters_{};
    std::array<uint8_t, 128> modeData_{};
};

// The in-process seam to a model: each context gets its own reader; all of them share the model
// and its exchange lock.
class EmulatedSectorReader final : public SectorReader {
  public:
    explicit EmulatedSectorReader(BridgeModel& model, int handle = 26)
        : model_(model), handle_(handle) {}
    [[nodiscard]] bool ReadSector(uint32_t lba, std::span<uint8_t, kSectorSize> out) override {
        return model_.Read(lba, out) == kSectorSize;
    }
    [[nodiscard]] int Handle() const override { return handle_; }
    void lock() override { model_.ExchangeMutex().lock(); }
    void unlock() override { model_.ExchangeMutex().unlock(); }
    [[nodiscard]] LockAnchors Anchors() const override;

  private:
    BridgeModel& model_;
    int handle_;
};

// A firmware image as the demo and the tests use it: a configuration table, the version at
// kVersionOffset, and bytes derived from the version everywhere else, so two versions differ in
// every chunk.
[[nodiscard]] std::vector<uint8_t> MakeFirmwareImage(std::array<uint8_t, kVersionLength> version,
                                                     uint32_t size);

// Flash contents of a bridge fresh from the factory: the image of `version` over the first
// 0xF000 bytes, erased (0xFF) beyond.
[[nodiscard]] std::vector<uint8_t> FactoryFlash(std::array<uint8_t, kVersionLength> version,
                                                uint32_t flashSize);

} // namespace vtx::emu
