// The emulated bridge: packet decoding, command execution, NOR flash and fault injection.
#include "emulator/bridge_model.hpp"
#include "emulator/bridge_opcodes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "protocol/ack.hpp"
#include "protocol/crc.hpp"
#include "protocol/packet.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vtx::emu {
namespace {

constexpr uint32_t kFlashSectorBytes = 4096;

} // namespace

BridgeModel::BridgeModel(BridgeConfig config)
    : config_(std::move(config)), lockFile_(::memfd_create("vtx-emulated-bridge", MFD_CLOEXEC)),
      flash_(config_.flashSize, 0xFF), registers_(0x10000, 0) {}

LockAnchors EmulatedSectorReader::Anchors() const {
    LockAnchors anchors;
    const std::string path = "/proc/self/fd/" + std::to_string(model_.LockFile());
    if (UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); fd) {
        anchors.fds.push_back(std::move(fd));
    }
    return anchors;
}

std::vector<uint8_t> BridgeModel::Flash() const {
    std::scoped_lock lock(mutex_);
    return flash_;
}

// Copies only as much as both sides hold: a longer image is cut, and after a shorter one the
// remaining flash keeps its bytes. The change callback is not called.
void BridgeModel::LoadFlash(std::span<const uint8_t> bytes) {
    std::scoped_lock lock(mutex_);
    std::copy_n(bytes.begin(), std::min(bytes.size(), flash_.size()), flash_.begin());
}

// The version is read from the flash itself, so erasing or writing those bytes changes it. The
// flash must reach at least to the end of the version bytes.
std::array<uint8_t, kVersionLength> BridgeModel::Version() const {
    std::scoped_lock lock(mutex_);
    std::array<uint8_t, kVersionLength> version{};
    std::copy_n(flash_.begin() + kVersionOffset, kVersionLength, version.begin());
    return version;
}

// The callback runs from Execute while Read holds mutex_, so a slow one delays every other locked
// call. Its span views flash_ directly; bytes needed later must be copied.
void BridgeModel::OnFlashChange(std::function<void(uint32_t, std::span<const uint8_t>)> callback) {
    std::scoped_lock lock(mutex_);
    onFlashChange_ = std::move(callback);
}

void BridgeModel::AddFault(const Fault& fault) {
    std::scoped_lock lock(mutex_);
    config_.faults.push_back(fault);
    stray_ = nullptr; // the vector may have moved
}

// Applies from the next completed packet; an answer already pending keeps the count it was given.
void BridgeModel::SetAnswerDelay(uint32_t polls) {
    std::scoped_lock lock(mutex_);
    config_.answerDelayPolls = polls;
}

void BridgeModel::SetAnswerLag(uint32_t polls) {
    std::scoped_lock lock(mutex_);
    config_.answerLagPolls = polls;
}

// Flash and registers survive; the packet in progress and the answers, shown or pending, do not.
void BridgeModel::PowerOn() {
    std::scoped_lock lock(mutex_);
    stats_.poweredOff = false;
    phase_ = Phase::Idle;
    ackVisible_ = false;
    pending_ = false;
    // CompletePacket does not use up a power cut's count, so one left in the list would cut the
    // power again at the next good packet.
    std::erase_if(config_.faults, [](const Fault& f) { return f.kind == FaultKind::PowerCut; });
    stray_ = nullptr;
}

BridgeStats BridgeModel::Stats() const {
    std::scoped_lock lock(mutex_);
    return stats_;
}

void BridgeModel::DiskData(uint64_t lba, std::span<uint8_t, kSectorSize> out) const {
    // Sector 0 stays zero so the kernel finds no partition table on the emulated disk.
    for (size_t i = 0; i < out.size(); ++i) {
        // A predictable pattern that depends on the sector: byte 5 of LBA 3 is 3 * 7 + 5 = 26.
        out[i] = lba == 0 ? 0 : static_cast<uint8_t>((lba * 7 + i) & 0xFFU);
    }
}

// The command being handled is not counted yet, so with after = 2 a fault can first fire on the
// third command. Commands refused by CheckFrame count as well.
bool BridgeModel::Armed(const Fault& fault) const {
    return fault.count > 0 && stats_.commands >= fault.after;
}

// Gives the first match in list order and leaves its count alone; the caller must lower it. The
// pointer is good only while the fault list is unchanged.
Fault* BridgeModel::MatchLbaFault(FaultKind kind, uint64_t lba) {
    for (auto& fault : config_.faults) {
        if (fault.kind == kind && Armed(fault) && fault.lba == lba) {
            return &fault;
        }
    }
    return nullptr;
}

// An opcode or address that the fault leaves unset matches anything.
Fault* BridgeModel::MatchCommandFault(FaultKind kind, uint8_t opcode,
                                      std::optional<uint32_t> address) {
    for (auto& fault : config_.faults) {
        if (fault.kind != kind || !Armed(fault)) {
            continue;
        }
        if (fault.opcode && *fault.opcode != opcode) {
            continue;
        }
        // A fault with an address never matches a command without one, so it cannot fire on a
        // register command that happens to carry the same bytes.
        if (fault.address && (!address || *fault.address != *address)) {
            continue;
        }
        return &fault;
    }
    return nullptr;
}

size_t BridgeModel::Read(uint64_t lba, std::span<uint8_t, kSectorSize> out, Origin origin) {
    std::scoped_lock lock(mutex_);
    ++stats_.reads;
    if (lba >= config_.diskSectors) {
        return 0;
    }
    for (auto kind : {FaultKind::ReadError, FaultKind::ShortRead}) {
        if (Fault* fault = MatchLbaFault(kind, lba)) {
            --fault->count;
            ++stats_.faultsFired;
            // The host never got this read, so it will send the packet again from the start.
            phase_ = Phase::Idle;
            if (kind == FaultKind::ReadError) {
                return 0;
            }
            DiskData(lba, out);
            return kSectorSize - 1;
        }
    }
    if (stats_.poweredOff) {
        DiskData(lba, out);
        return kSectorSize;
    }
    if (origin == Origin::Foreign) {
        ++stats_.foreignReads;
        if (phase_ == Phase::Packet) {
            // Another reader broke the host's packet: the bridge drops it, and the rest of the
            // host's packet (its separator reads too) is no fault of the host.
            strayDropped_ = true;
        }
        phase_ = Phase::Idle;
        DiskData(lba, out);
        return kSectorSize;
    }

    const auto lba32 = static_cast<uint32_t>(lba);
    if (lba == kHeaderWords[0]) {
        if (phase_ == Phase::Packet) {
            Violation("a new packet began at LBA 0x43 before the packet in progress was complete "
                      "(it had " +
                      std::to_string(position_) + " of " + std::to_string(PacketLength()) +
                      " bytes)");
        }
        phase_ = Phase::Packet;
        position_ = 0;
        previous_ = 0;
        separatorSeen_ = false;
        readsInPacket_ = 0;
        stray_ = nullptr;
        strayDropped_ = false;
        for (auto& fault : config_.faults) {
            if (fault.kind == FaultKind::Stray && Armed(fault)) {
                --fault.count;
                stray_ = &fault;
                break;
            }
        }
        bool stale = false;
        if (config_.answerLagPolls > 0) {
            // The answer before this packet shows during the first polls after it, even when
            // nobody polled for it.
            if (pending_) {
                PublishAnswer(pendingAnswer_);
            }
            stale = true;
        }
        for (auto& fault : config_.faults) {
            if (stale) {
                break;
            }
            if (fault.kind == FaultKind::Stale && Armed(fault) && ackVisible_) {
                --fault.count;
                ++stats_.faultsFired;
                stale = true;
                break;
            }
        }
        if (!stale) {
            ackVisible_ = false;
        }
        pending_ = false;
        HandlePacketRead(lba32);
    } else if (phase_ == Phase::Packet) {
        HandlePacketRead(lba32);
    } else if (lba == SEPARATOR_LBA && !strayDropped_) {
        Violation("separator read (LBA 0x5FFF) outside a packet");
    }

    if (phase_ == Phase::Packet && stray_ != nullptr && readsInPacket_ == stray_->at) {
        // Someone else read the disk in the middle of the packet: the bridge sees a broken
        // sequence and drops it. Not the host's fault, so not a violation.
        ++stats_.faultsFired;
        stray_ = nullptr;
        phase_ = Phase::Idle;
        strayDropped_ = true; // the rest of the host's packet follows; its separators are fine
    }

    if (lba == ACK_LBA && phase_ == Phase::Idle) {
        if (pending_) {
            if (delayLeft_ > 0) {
                --delayLeft_;
            } else if (std::chrono::steady_clock::now() >= publishAt_) {
                PublishAnswer(pendingAnswer_);
            }
        }
        if (ackVisible_) {
            std::copy(ack_.begin(), ack_.end(), out.begin());
            return kSectorSize;
        }
    }
    DiskData(lba, out);
    return kSectorSize;
}

BridgeModel::Answer BridgeModel::Execute(uint8_t opcode) {
    const uint8_t* parameters = bytes_.data() + 12;
    const uint8_t* payload = bytes_.data() + 16;
    const uint32_t address = ((uint32_t{parameters[2]} << 8U) | parameters[3]) * 128U;
    const uint16_t reg = static_cast<uint16_t>((parameters[2] << 8U) | parameters[3]);
    Answer answer{0x20, {}};
    switch (opcode) {
    case kIdentify:
    case kRebuild:
    case kRaidVerify:
        answer.status = 0x00;
        break;
    case kReset: // registers back to zero, self test stopped
        std::fill(registers_.begin(), registers_.end(), 0);
        bistRunning_ = false;
        answer.status = 0x00;
        break;
    case kBistStart:
        bistRunning_ = true;
        std::copy_n(parameters + 1, 3, bistParameters_.begin());
        answer.status = 0x00;
        break;
    case kBistResult: // ran flag, the three parameters, pass, 10 error counters
        answer.data.assign(15, 0);
        answer.data[0] = bistRunning_ ? 1 : 0;
        std::copy(bistParameters_.begin(), bistParameters_.end(), answer.data.begin() + 1);
        answer.data[4] = 0x00; // pass
        bistRunning_ = false;
        break;
    case kGetRegister: {
        const bool version =
            reg >= kFirstVersionRegister && reg < kFirstVersionRegister + kVersionLength;
        answer.data = {version ? flash_[kVersionOffset + reg - kFirstVersionRegister]
                               : registers_[reg]};
        break;
    }
    case kSetRegister:
        if (reg < kFirstVersionRegister || reg >= kFirstVersionRegister + kVersionLength) {
            registers_[reg] = parameters[1];
        }
        break;
    case kCapabilities:
        answer.data = CapabilitiesData(static_cast<uint32_t>(flash_.size()), config_.capabilities);
        break;
    case kTopology:
        answer.data = TopologyData();
        break;
    case kModeChange:
        std::copy_n(payload, modeData_.size(), modeData_.begin());
        break;
    case kReadFlash:
        answer.data.resize(128);
        for (uint32_t i = 0; i < 128; ++i) {
            answer.data[i] = address + i < flash_.size() ? flash_[address + i] : 0xFF;
        }
        break;
    case kEraseFlashSector:
        EraseSector(address);
        break;
    case kWriteFlash:
        WriteChunk(address, std::span<const uint8_t>(payload, 128));
        break;
    case kRaidStatus:
        answer.data = RaidStatusData();
        break;
    case kDiskStatus:
        answer.data = DiskStatusData();
        break;
    case kEnclosureStatus:
        answer.data = EnclosureData();
        break;
    default:
        answer.status = 0x10;
        break;
    }
    return answer;
}

void BridgeModel::EraseSector(uint32_t address) {
    ++stats_.flashErases;
    if (address < flash_.size()) {
        std::fill_n(flash_.begin() + address, kFlashSectorBytes, 0xFF);
        if (onFlashChange_) {
            onFlashChange_(address,
                           std::span<const uint8_t>(flash_).subspan(address, kFlashSectorBytes));
        }
    }
}

// A write only clears bits, as a NOR flash's does; one that would set a bit is a violation.
void BridgeModel::WriteChunk(uint32_t address, std::span<const uint8_t> bytes) {
    ++stats_.flashWrites;
    if (address < flash_.size()) {
        bool raised = false;
        for (uint32_t i = 0; i < bytes.size(); ++i) {
            raised = raised || (bytes[i] & ~flash_[address + i]) != 0;
            flash_[address + i] &= bytes[i];
        }
        if (raised) {
            stats_.violations.push_back("write at " + ModelHex(address) +
                                        " programs bits from 0 to 1 without an erase");
        }
        if (onFlashChange_) {
            onFlashChange_(address,
                           std::span<const uint8_t>(flash_).subspan(address, bytes.size()));
        }
    }
}

// Clears the whole sector first, so a short answer never shows the tail of a longer one. Polling
// does not use the answer up.
void BridgeModel::PublishAnswer(const Answer& answer) {
    ack_.fill(0);
    std::memcpy(ack_.data() + AckSector::kSignature1Offset, AckSector::kSignature1.data(), 16);
    std::memcpy(ack_.data() + AckSector::kSignature2Offset, AckSector::kSignature2.data(), 16);
    ack_[AckSector::kStatusOffset] = answer.status;
    std::copy(answer.data.begin(), answer.data.end(), ack_.begin() + AckSector::kDataOffset);
    ackVisible_ = true;
    pending_ = false;
}

std::vector<uint8_t> MakeFirmwareImage(std::array<uint8_t, kVersionLength> version, uint32_t size) {
    std::vector<uint8_t> image(size, 0xFF);
    // Seeding from the version makes the image repeatable: the same version and size give the same
    // bytes. The lowest bit is forced on because this shift generator would stay at zero forever.
    uint32_t state = GetCrc32(version.data(), kVersionLength) | 1U;
    for (uint32_t i = 0; i < size; ++i) {
        if (i < 128) {
            // The pattern repeats every 16 bytes: byte 17 is 0xC1.
            image[i] = static_cast<uint8_t>(0xC0 + (i % 16)); // configuration table
            continue;
        }
        if (i >= kVersionOffset && i < kVersionOffset + kVersionLength) {
            image[i] = version[i - kVersionOffset];
            continue;
        }
        state ^= state << 13U;
        state ^= state >> 17U;
        state ^= state << 5U;
        image[i] = static_cast<uint8_t>(state);
    }
    return image;
}

std::vector<uint8_t> FactoryFlash(std::array<uint8_t, kVersionLength> version, uint32_t flashSize) {
    std::vector<uint8_t> flash(flashSize, 0xFF);
    // The image covers at most the first 61440 bytes and the rest stays erased: 69632 bytes of a
    // 128 KiB flash. A smaller flash is filled completely.
    const auto image = MakeFirmwareImage(version, std::min<uint32_t>(0xF000, flashSize));
    std::copy(image.begin(), image.end(), flash.begin());
    return flash;
}

} // namespace vtx::emu