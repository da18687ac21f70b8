// A scripted sector reader for unit tests: records every LBA read and serves acknowledgement
// sectors on LBA 0x11 as the test configures.
#pragma once

#include "protocol/ack.hpp"
#include "protocol/packet.hpp"
#include "protocol/sector_reader.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace vtx::test {

// Fills a 512-byte sector as a bridge answers: the two signature strings at bytes 0 and 496, the
// status at byte 48 and answer data from byte 80 whose byte i is (i + 1) & 0xFF. Written from
// literal bytes, not from the product's constants, so that a wrong constant fails a test.
inline std::array<uint8_t, 512> MakeAckSector(uint8_t status) {
    static constexpr char kFirst[] = "__VELTRIX7740A__";
    static constexpr char kSecond[] = "_PORTMULTIPLIER_";
    std::array<uint8_t, 512> sector{};
    std::memcpy(sector.data() + 0, kFirst, 16);
    std::memcpy(sector.data() + 496, kSecond, 16);
    sector[48] = status;
    for (uint32_t i = 0; i < 384; ++i) {
        sector[80 + i] = static_cast<uint8_t>(i + 1);
    }
    return sector;
}

struct Script {
    std::vector<uint32_t> lbas;                  // every read, in order
    std::optional<std::array<uint8_t, 512>> ack; // what LBA 0x11 shows; nullopt: disk data
    uint32_t ackHiddenReads = 0;                 // reads of 0x11 that show disk data first
    std::optional<size_t> failAtRead;            // index of the read that fails
    std::optional<uint32_t> failLba;             // every read of this LBA fails
};

class ScriptedReader final : public SectorReader {
  public:
    explicit ScriptedReader(Script& script, int handle = 7) : script_(script), handle_(handle) {}

    bool ReadSector(uint32_t lba, std::span<uint8_t, kSectorSize> out) override {
        const size_t index = script_.lbas.size();
        script_.lbas.push_back(lba);
        if ((script_.failAtRead && *script_.failAtRead == index) ||
            (script_.failLba && *script_.failLba == lba)) {
            return false;
        }
        if (lba == ACK_LBA && script_.ack) {
            if (script_.ackHiddenReads > 0) {
                --script_.ackHiddenReads;
            } else {
                std::memcpy(out.data(), script_.ack->data(), out.size());
                return true;
            }
        }
        // The disk's own data: a pattern that carries no signature.
        std::memset(out.data(), static_cast<int>(lba & 0xFFU), out.size());
        return true;
    }
    int Handle() const override { return handle_; }
    void lock() override { mutex_.lock(); }
    void unlock() override { mutex_.unlock(); }

  private:
    Script& script_;
    int handle_;
    std::mutex mutex_;
};

// A command context over a scripted reader.
inline ContextPtr OpenScripted(Script& script) {
    return OpenCommandContext(std::make_unique<ScriptedReader>(script));
}

} // namespace vtx::test
