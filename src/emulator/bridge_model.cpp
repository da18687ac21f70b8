// The emulated bridge: packet decoding, command execution, NOR flash and fault injection.
#include "emulator/bridge_model.hpp"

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

constexpr uint8_t kFillers[3] = {0xCF, 0xDF, 0xEF};
constexpr uint32_t kFlashSectorBytes = 4096;

// What the bridge expects of each opcode's frame. fillerMask bit i: parameter byte i+1 must hold
// its filler.
struct OpcodeRule {
    uint8_t opcode;
    uint8_t commandClass;
    bool longPacket;
    uint8_t fillerMask;
    bool fixedCascade; // Identify and GetTopology always address 0xFF, 0xFF
};

constexpr OpcodeRule kOpcodeRules[] = {
    {0x10, 4, false, 0b111, true},  {0x19, 4, false, 0b111, true},  {0x50, 4, false, 0b001, false},
    {0x51, 5, false, 0b000, false}, {0xF0, 5, false, 0b111, false}, {0x60, 5, false, 0b000, false},
    {0x61, 4, false, 0b111, false}, {0x11, 4, false, 0b111, false}, {0xB0, 5, true, 0b111, false},
    {0x20, 4, false, 0b000, false}, {0x23, 5, false, 0b000, false}, {0x25, 5, true, 0b000, false},
    {0x15, 4, false, 0b111, false}, {0x17, 4, false, 0b111, false}, {0x30, 5, false, 0b100, false},
    {0x35, 5, false, 0b100, false}, {0x13, 4, false, 0b111, false},
};

const OpcodeRule* FindRule(uint8_t opcode) {
    for (const auto& rule : kOpcodeRules) {
        if (rule.opcode == opcode) {
            return &rule;
        }
    }
    return nullptr;
}

std::string Hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

bool IsFlashOpcode(uint8_t opcode) {
    return opcode == 0x20 || opcode == 0x23 || opcode == 0x25;
}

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

void BridgeModel::LoadFlash(std::span<const uint8_t> bytes) {
    std::scoped_lock lock(mutex_);
    std::copy_n(bytes.begin(), std::min(bytes.size(), flash_.size()), flash_.begin());
}

std::array<uint8_t, kVersionLength> BridgeModel::Version() const {
    std::scoped_lock lock(mutex_);
    std::array<uint8_t, kVersionLength> version{};
    std::copy_n(flash_.begin() + kVersionOffset, kVersionLength, version.begin());
    return version;
}

void BridgeModel::OnFlashChange(std::function<void(uint32_t, std::span<const uint8_t>)> callback) {
    std::scoped_lock lock(mutex_);
    onFlashChange_ = std::move(callback);
}

void BridgeModel::AddFault(const Fault& fault) {
    std::scoped_lock lock(mutex_);
    config_.faults.push_back(fault);
    stray_ = nullptr; // the vector may have moved
}

void BridgeModel::SetAnswerDelay(uint32_t polls) {
    std::scoped_lock lock(mutex_);
    config_.answerDelayPolls = polls;
}

void BridgeModel::SetAnswerLag(uint32_t polls) {
    std::scoped_lock lock(mutex_);
    config_.answerLagPolls = polls;
}

void BridgeModel::PowerOn() {
    std::scoped_lock lock(mutex_);
    stats_.poweredOff = false;
    phase_ = Phase::Idle;
    ackVisible_ = false;
    pending_ = false;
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
        out[i] = lba == 0 ? 0 : static_cast<uint8_t>((lba * 7 + i) & 0xFFU);
    }
}

bool BridgeModel::Armed(const Fault& fault) const {
    return fault.count > 0 && stats_.commands >= fault.after;
}

Fault* BridgeModel::MatchLbaFault(FaultKind kind, uint64_t lba) {
    for (auto& fault : config_.faults) {
        if (fault.kind == kind && Armed(fault) && fault.lba == lba) {
            return &fault;
        }
    }
    return nullptr;
}

Fault* BridgeModel::MatchCommandFault(FaultKind kind, uint8_t opcode,
                                      std::optional<uint32_t> address) {
    for (auto& fault : config_.faults) {
        if (fault.kind != kind || !Armed(fault)) {
            continue;
        }
        if (fault.opcode && *fault.opcode != opcode) {
            continue;
        }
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

uint32_t BridgeModel::PacketLength() const {
    return position_ > 8 && bytes_[8] == 1 ? 148 : 20;
}

void BridgeModel::Violation(std::string text) {
    stats_.violations.push_back(std::move(text));
    Drop();
}

void BridgeModel::Drop() {
    phase_ = Phase::Idle;
}

void BridgeModel::HandlePacketRead(uint32_t lba) {
    ++readsInPacket_;
    if (lba == SEPARATOR_LBA) {
        if (separatorSeen_) {
            Violation("two separator reads in a row at packet byte " + std::to_string(position_));
        } else {
            separatorSeen_ = true;
        }
        return;
    }
    // The group the next read must fall in.
    const uint32_t length = PacketLength();
    uint32_t low = 0;
    uint32_t high = 0;
    const char* group = "";
    if (position_ < 8) {
        low = high = kHeaderWords[position_ / 2];
        group = "header";
    } else if (position_ < 12) {
        low = LBA_BASE_COMMAND;
        group = "command";
    } else if (position_ < 16) {
        low = LBA_BASE_PARAMETER;
        group = "parameter";
    } else if (position_ < length - 4) {
        low = LBA_BASE_PAYLOAD;
        group = "payload";
    } else {
        low = LBA_BASE_CRC;
        group = "CRC";
    }
    if (position_ >= 8) {
        high = low + 0xFF;
    }
    if (lba < low || lba > high) {
        Violation(std::string("packet byte ") + std::to_string(position_) + ": expected a " +
                  group + " LBA in " + Hex(low) + ".." + Hex(high) + ", got " + Hex(lba) +
                  (lba == ACK_LBA ? " (the acknowledgement sector, read before the packet was "
                                    "complete)"
                                  : ""));
        return;
    }
    if (lba == previous_ && !separatorSeen_) {
        Violation("missing separator: LBA " + Hex(lba) + " read twice in a row at packet byte " +
                  std::to_string(position_));
        return;
    }
    if (lba != previous_ && separatorSeen_) {
        Violation("separator between different LBAs " + Hex(previous_) + " and " + Hex(lba) +
                  " at packet byte " + std::to_string(position_));
        return;
    }
    separatorSeen_ = false;
    previous_ = lba;
    if (position_ < 8) {
        bytes_[position_++] = static_cast<uint8_t>(lba & 0xFFU);
        bytes_[position_++] = static_cast<uint8_t>(lba >> 8U);
    } else {
        bytes_[position_++] = static_cast<uint8_t>(lba & 0xFFU);
    }
    if (position_ == 9 && bytes_[8] > 1) {
        Violation("packet kind byte " + Hex(bytes_[8]) + " is neither 0 (short) nor 1 (long)");
        return;
    }
    if (position_ == PacketLength()) {
        CompletePacket();
    }
}

void BridgeModel::CompletePacket() {
    phase_ = Phase::Idle;
    const uint32_t body = PacketLength() - 4;
    const uint32_t expected = GetCrc32(bytes_.data(), body);
    const uint32_t sent = (uint32_t{bytes_[body]} << 24U) | (uint32_t{bytes_[body + 1]} << 16U) |
                          (uint32_t{bytes_[body + 2]} << 8U) | bytes_[body + 3];
    if (sent != expected) {
        Violation("CRC mismatch over " + std::to_string(body) + " bytes: expected " +
                  Hex(expected) + " most significant byte first, got " + Hex(sent));
        return;
    }
    ++stats_.packets;
    for (auto& fault : config_.faults) {
        if (fault.kind == FaultKind::PowerCut && stats_.commands >= fault.after) {
            stats_.poweredOff = true;
            ackVisible_ = false;
            return;
        }
    }
    const uint8_t opcode = bytes_[12];
    Answer answer;
    if (!CheckFrame(opcode)) {
        answer.status = 0x10;
    } else {
        std::optional<uint32_t> address;
        if (IsFlashOpcode(opcode)) {
            address = ((uint32_t{bytes_[14]} << 8U) | bytes_[15]) * 128U;
        }
        if (Fault* fault = MatchCommandFault(FaultKind::NoAnswer, opcode, address)) {
            --fault->count;
            ++stats_.faultsFired;
            ackVisible_ = false;
            return;
        }
        if (Fault* fault = MatchCommandFault(FaultKind::Status, opcode, address)) {
            --fault->count;
            ++stats_.faultsFired;
            answer.status = fault->status;
        } else {
            answer = Execute(opcode);
        }
    }
    ++stats_.commands;
    ++stats_.commandsByOpcode[opcode];
    const auto working = config_.answerDelayMicros.find(opcode);
    const uint32_t workMicros = working != config_.answerDelayMicros.end() ? working->second : 0;
    if (config_.answerDelayPolls > 0 || config_.answerLagPolls > 0 || ackVisible_ ||
        workMicros > 0) {
        // A stale answer still shows: the new one replaces it only after at least one poll.
        pending_ = true;
        delayLeft_ =
            std::max({config_.answerDelayPolls, config_.answerLagPolls, ackVisible_ ? 1U : 0U});
        publishAt_ = std::chrono::steady_clock::now() + std::chrono::microseconds(workMicros);
        pendingAnswer_ = std::move(answer);
    } else {
        PublishAnswer(answer);
    }
}

bool BridgeModel::CheckFrame(uint8_t opcode) {
    const OpcodeRule* rule = FindRule(opcode);
    if (rule == nullptr) {
        stats_.violations.push_back("unknown opcode " + Hex(opcode));
        return false;
    }
    const uint8_t* command = bytes_.data() + 8;
    const uint8_t* parameters = bytes_.data() + 12;
    std::string problem;
    if ((command[0] == 1) != rule->longPacket) {
        problem =
            "packet kind " + std::to_string(command[0]) + " is wrong for opcode " + Hex(opcode);
    } else if (command[1] != rule->commandClass) {
        problem =
            "command class " + std::to_string(command[1]) + " is wrong for opcode " + Hex(opcode);
    } else if (rule->fixedCascade && (command[2] != 0xEF || command[3] != 0xFF)) {
        problem = "opcode " + Hex(opcode) + " must address EF FF, got " + Hex(command[2]) + " " +
                  Hex(command[3]);
    } else if (command[2] == 0xFF) {
        problem = "cascade byte 0xFF must be sent as 0xEF";
    } else if (command[2] != 0xEF &&
               (command[2] > 0x1F || (command[3] & 0x0FU) > 4 || (command[3] >> 4U) > 4)) {
        problem = "invalid cascade pair " + Hex(command[2]) + " " + Hex(command[3]);
    }
    for (int i = 0; i < 3 && problem.empty(); ++i) {
        if ((rule->fillerMask & (1U << i)) != 0 && parameters[1 + i] != kFillers[i]) {
            problem = "parameter byte " + std::to_string(i + 1) + " of opcode " + Hex(opcode) +
                      " must be the filler " + Hex(kFillers[i]) + ", got " + Hex(parameters[1 + i]);
        }
    }
    if (problem.empty() && IsFlashOpcode(opcode) && parameters[1] > 1) {
        problem = "flash option byte must be 0 or 1, got " + Hex(parameters[1]);
    }
    if (problem.empty() && opcode == 0x23 && (parameters[3] & 0x1FU) != 0) {
        problem = "erase address unit " + Hex((uint32_t{parameters[2]} << 8U) | parameters[3]) +
                  " is not the start of a 4096-byte sector";
    }
    if (problem.empty() && (opcode == 0x30 || opcode == 0x35) &&
        (parameters[1] < 0x80 || parameters[1] > 0x83 || parameters[2] > 15)) {
        problem = "RAID selector/index out of range";
    }
    if (!problem.empty()) {
        stats_.violations.push_back(problem);
        return false;
    }
    return true;
}

BridgeModel::Answer BridgeModel::Execute(uint8_t opcode) {
    const uint8_t* parameters = bytes_.data() + 12;
    const uint8_t* payload = bytes_.data() + 16;
    const uint32_t address = ((uint32_t{parameters[2]} << 8U) | parameters[3]) * 128U;
    const uint16_t reg = static_cast<uint16_t>((parameters[2] << 8U) | parameters[3]);
    Answer answer{0x20, {}};
    auto data = [&answer](size_t length) -> std::vector<uint8_t>& {
        answer.data.assign(length, 0);
        return answer.data;
    };
    switch (opcode) {
    case 0x10: // Identify
    case 0x30: // Rebuild
    case 0x35: // Verify
        answer.status = 0x00;
        break;
    case 0xF0: // Reset: registers back to zero, self test stopped
        std::fill(registers_.begin(), registers_.end(), 0);
        bistRunning_ = false;
        answer.status = 0x00;
        break;
    case 0x60:
        bistRunning_ = true;
        std::copy_n(parameters + 1, 3, bistParameters_.begin());
        answer.status = 0x00;
        break;
    case 0x61: { // self-test result: ran flag, the three parameters, pass, 10 error counters
        auto& d = data(15);
        d[0] = bistRunning_ ? 1 : 0;
        std::copy(bistParameters_.begin(), bistParameters_.end(), d.begin() + 1);
        d[4] = 0x00; // pass
        bistRunning_ = false;
        break;
    }
    case 0x50: {
        const bool version =
            reg >= kFirstVersionRegister && reg < kFirstVersionRegister + kVersionLength;
        data(1)[0] =
            version ? flash_[kVersionOffset + reg - kFirstVersionRegister] : registers_[reg];
        break;
    }
    case 0x51:
        if (reg < kFirstVersionRegister || reg >= kFirstVersionRegister + kVersionLength) {
            registers_[reg] = parameters[1];
        }
        break;
    case 0x11: { // capabilities: name, ports, RAID levels, flash size in KiB
        auto& d = data(47);
        const char name[] = "VTX7740 EMULATED";
        std::copy_n(name, sizeof name - 1, d.begin());
        d[16] = 5;    // ports
        d[17] = 0x1F; // RAID 0, 1, 5, 10, JBOD
        if (config_.capabilities == CapabilitiesLayout::FlashKiBAt18) {
            d[18] = static_cast<uint8_t>((flash_.size() / 1024) >> 8U);
            d[19] = static_cast<uint8_t>((flash_.size() / 1024) & 0xFFU);
        } else {
            d[18] = 0x00;
            d[19] = 0x20;
            for (uint32_t i = 0; i < 4; ++i) {
                d[24 + i] = static_cast<uint8_t>(flash_.size() >> (24U - 8U * i));
            }
        }
        break;
    }
    case 0x19: { // topology: port count, then per port: index, link up, disk present
        auto& d = data(64);
        d[0] = 5;
        for (uint8_t port = 0; port < 5; ++port) {
            d[1 + port * 3] = port;
            d[2 + port * 3] = 1;
            d[3 + port * 3] = port < 2 ? 1 : 0;
        }
        break;
    }
    case 0xB0:
        std::copy_n(payload, modeData_.size(), modeData_.begin());
        break;
    case 0x20: {
        auto& d = data(128);
        for (uint32_t i = 0; i < 128; ++i) {
            d[i] = address + i < flash_.size() ? flash_[address + i] : 0xFF;
        }
        break;
    }
    case 0x23:
        ++stats_.flashErases;
        if (address < flash_.size()) {
            std::fill_n(flash_.begin() + address, kFlashSectorBytes, 0xFF);
            if (onFlashChange_) {
                onFlashChange_(
                    address, std::span<const uint8_t>(flash_).subspan(address, kFlashSectorBytes));
            }
        }
        break;
    case 0x25:
        ++stats_.flashWrites;
        if (address < flash_.size()) {
            bool raised = false;
            for (uint32_t i = 0; i < 128; ++i) {
                raised = raised || (payload[i] & ~flash_[address + i]) != 0;
                flash_[address + i] &= payload[i];
            }
            if (raised) {
                stats_.violations.push_back("write at " + Hex(address) +
                                            " programs bits from 0 to 1 without an erase");
            }
            if (onFlashChange_) {
                onFlashChange_(address, std::span<const uint8_t>(flash_).subspan(address, 128));
            }
        }
        break;
    case 0x15: { // RAID status: one mirrored set over ports 0 and 1, healthy
        auto& d = data(68);
        d[0] = 1;    // sets
        d[1] = 0x81; // selector of the set
        d[2] = 1;    // RAID 1
        d[3] = 0;    // healthy
        d[4] = 0b11; // member ports
        break;
    }
    case 0x17: { // disk status: 8 entries of 48 bytes: port, present, model text
        auto& d = data(384);
        for (uint8_t disk = 0; disk < 8; ++disk) {
            d[disk * 48] = disk;
            d[disk * 48 + 1] = disk < 2 ? 1 : 0;
            if (disk < 2) {
                const std::string model = "EMULATED DISK " + std::to_string(disk);
                std::copy(model.begin(), model.end(), d.begin() + disk * 48 + 8);
            }
        }
        break;
    }
    case 0x13: { // enclosure: temperature in C, fan rpm (big endian), power good, alarms
        auto& d = data(8);
        d[0] = 35;
        d[1] = 0x04;
        d[2] = 0xB0;
        d[3] = 1;
        break;
    }
    default:
        answer.status = 0x10;
        break;
    }
    return answer;
}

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
    uint32_t state = GetCrc32(version.data(), kVersionLength) | 1U;
    for (uint32_t i = 0; i < size; ++i) {
        if (i < 128) {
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
    const auto image = MakeFirmwareImage(version, std::min<uint32_t>(0xF000, flashSize));
    std::copy(image.begin(), image.end(), flash.begin());
    return flash;
}

} // namespace vtx::emu
