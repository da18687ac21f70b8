// The emulated bridge's packet decoding: each LBA of a packet checked as it comes, the frame
// of a whole packet, and the protocol violations of a host that deviates.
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

// Takes a packet apart from the LBAs the host reads, one read at a time. HandlePacketRead checks
// each LBA against the group due at position_, stores the byte or header word it carries in
// bytes_, and hands over to CompletePacket at the packet's last byte. CompletePacket checks the
// CRC, applies power cut, no-answer and status faults, and otherwise lets Execute run the command.
// Errors found while decoding, a bad CRC included, go through Violation and get no answer, whereas
// a frame that CheckFrame refuses is still answered, with status 0x10.
constexpr uint8_t kFillers[3] = {0xCF, 0xDF, 0xEF};

// What the bridge expects of each opcode's frame. fillerMask bit i: parameter byte i+1 must hold
// its filler.
struct OpcodeRule {
    uint8_t opcode;
    uint8_t commandClass;
    bool longPacket;
    uint8_t fillerMask;
    bool fixedCascade; // Identify and GetTopology always address 0xFF, 0xFF
};

// An opcode without a row here is refused as unknown. Mask 0b001 checks parameter byte 1 only, as
// for kGetRegister, while 0b100 checks byte 3 only, as for kRebuild, whose bytes 1 and 2 carry a
// selector and an index.
constexpr OpcodeRule kOpcodeRules[] = {
    {kIdentify, 4, false, 0b111, true},
    {kTopology, 4, false, 0b111, true},
    {kGetRegister, 4, false, 0b001, false},
    {kSetRegister, 5, false, 0b000, false},
    {kReset, 5, false, 0b111, false},
    {kBistStart, 5, false, 0b000, false},
    {kBistResult, 4, false, 0b111, false},
    {kCapabilities, 4, false, 0b111, false},
    {kModeChange, 5, true, 0b111, false},
    {kReadFlash, 4, false, 0b000, false},
    {kEraseFlashSector, 5, false, 0b000, false},
    {kWriteFlash, 5, true, 0b000, false},
    {kRaidStatus, 4, false, 0b111, false},
    {kDiskStatus, 4, false, 0b111, false},
    {kRebuild, 5, false, 0b100, false},
    {kRaidVerify, 5, false, 0b100, false},
    {kEnclosureStatus, 4, false, 0b111, false},
};

const OpcodeRule* FindRule(uint8_t opcode) {
    for (const auto& rule : kOpcodeRules) {
        if (rule.opcode == opcode) {
            return &rule;
        }
    }
    return nullptr;
}

// These three carry an option in parameter byte 1 and a flash address, in units of 128 bytes, in
// bytes 2 and 3.
bool IsFlashOpcode(uint8_t opcode) {
    return opcode == kReadFlash || opcode == kEraseFlashSector || opcode == kWriteFlash;
}

} // namespace

// Until byte 8 is decoded the length counts as 20. The test of position_ keeps the kind byte of an
// earlier packet, still in bytes_, from deciding the length of this one.
uint32_t BridgeModel::PacketLength() const {
    return position_ > 8 && bytes_[8] == 1 ? 148 : 20;
}

void BridgeModel::Violation(std::string text) {
    stats_.violations.push_back(std::move(text));
    Drop();
}

// Only the phase changes: position_, previous_ and the bytes decoded so far keep their values.
void BridgeModel::Drop() {
    phase_ = Phase::Idle;
}

void BridgeModel::HandlePacketRead(uint32_t lba) {
    // Separators count here too, while position_ moves only when bytes are decoded.
    ++readsInPacket_;
    if (lba == SEPARATOR_LBA) {
        if (separatorSeen_) {
            Violation("two separator reads in a row at packet byte " + std::to_string(position_));
        } else {
            // The flag stays set until the next data read, which must then repeat the LBA before
            // the separator. previous_ is left alone so that the comparison still sees that LBA.
            separatorSeen_ = true;
        }
        return;
    }
    // The group the next read must fall in.
    const uint32_t length = PacketLength();
    uint32_t low = 0;
    uint32_t high = 0;
    const char* group = "";
    // A header word has to match exactly, and position_ / 2 picks it: at byte 6 that is word 3.
    // The later groups accept 256 LBAs each, since the low byte of the LBA is the data.
    if (position_ < 8) {
        low = high = kHeaderWords[position_ / 2];
        group = "header";
    } else if (position_ < 12) {
        low = LBA_BASE_COMMAND;
        group = "command";
    } else if (position_ < 16) {
        low = LBA_BASE_PARAMETER;
        // Only a long packet gets here, for bytes 16 to 143. In a short one length - 4 is 16, so
        // byte 16 already belongs to the CRC.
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
                  group + " LBA in " + ModelHex(low) + ".." + ModelHex(high) + ", got " +
                  ModelHex(lba) +
                  (lba == ACK_LBA ? " (the acknowledgement sector, read before the packet was "
                                    "complete)"
                                  : ""));
        return;
    }
    // Sending the same byte twice within a group means reading one LBA twice, which needs a
    // separator in between: X, separator, X. Two different LBAs must follow each other directly.
    if (lba == previous_ && !separatorSeen_) {
        Violation("missing separator: LBA " + ModelHex(lba) +
                  " read twice in a row at packet byte " + std::to_string(position_));
        return;
    }
    if (lba != previous_ && separatorSeen_) {
        Violation("separator between different LBAs " + ModelHex(previous_) + " and " +
                  ModelHex(lba) + " at packet byte " + std::to_string(position_));
        return;
    }
    separatorSeen_ = false;
    previous_ = lba;
    // A header read yields two bytes, low byte first: LBA 0x1234 would be stored as 0x34, 0x12.
    // This is the byte order the CRC is computed over.
    if (position_ < 8) {
        bytes_[position_++] = static_cast<uint8_t>(lba & 0xFFU);
        bytes_[position_++] = static_cast<uint8_t>(lba >> 8U);
    } else {
        bytes_[position_++] = static_cast<uint8_t>(lba & 0xFFU);
    }
    // Checked as soon as the kind byte is in, because PacketLength treats every value but 1 as
    // short.
    if (position_ == 9 && bytes_[8] > 1) {
        Violation("packet kind byte " + ModelHex(bytes_[8]) + " is neither 0 (short) nor 1 (long)");
        return;
    }
    if (position_ == PacketLength()) {
        CompletePacket();
    }
}

void BridgeModel::CompletePacket() {
    // Set before any check, so that each way out of this method leaves the decoder idle.
    phase_ = Phase::Idle;
    // The CRC covers everything before its own four bytes: 16 bytes of a short packet, 144 of a
    // long one. It arrives most significant byte first, so 0x12, 0x34, 0x56, 0x78 gives
    // 0x12345678.
    const uint32_t body = PacketLength() - 4;
    const uint32_t expected = GetCrc32(bytes_.data(), body);
    const uint32_t sent = (uint32_t{bytes_[body]} << 24U) | (uint32_t{bytes_[body + 1]} << 16U) |
                          (uint32_t{bytes_[body + 2]} << 8U) | bytes_[body + 3];
    if (sent != expected) {
        Violation("CRC mismatch over " + std::to_string(body) + " bytes: expected " +
                  ModelHex(expected) + " most significant byte first, got " + ModelHex(sent));
        return;
    }
    ++stats_.packets;
    for (auto& fault : config_.faults) {
        // The packet that meets the cut is counted in packets but not run: with after=40, forty
        // commands are counted and the next good packet switches the bridge off. The fault's count
        // plays no part.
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
            // The address unit comes high byte first: bytes 0x00, 0x45 are unit 69, which is flash
            // address 0x2280.
            address = ((uint32_t{bytes_[14]} << 8U) | bytes_[15]) * 128U;
        }
        // Looked up before the status faults, so it wins when both match. The command is neither
        // run nor added to stats_.commands, so it does not bring faults that wait with `after` any
        // closer.
        if (Fault* fault = MatchCommandFault(FaultKind::NoAnswer, opcode, address)) {
            --fault->count;
            ++stats_.faultsFired;
            ackVisible_ = false;
            return;
        }
        // The command is not executed, but it counts as answered below.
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
        // The largest of the three applies, not their sum: a delay of 0 and a lag of 2 with an
        // answer still visible give 2. publishAt_ adds the condition in real time.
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
        // Recorded directly and not through Violation: the packet is already complete, and the
        // caller still answers it.
        stats_.violations.push_back("unknown opcode " + ModelHex(opcode));
        return false;
    }
    const uint8_t* command = bytes_.data() + 8;
    const uint8_t* parameters = bytes_.data() + 12;
    std::string problem;
    // The chain stops at the first problem, and the later checks run only while problem is empty,
    // so a packet adds at most one violation here.
    if ((command[0] == 1) != rule->longPacket) {
        problem = "packet kind " + std::to_string(command[0]) + " is wrong for opcode " +
                  ModelHex(opcode);
    } else if (command[1] != rule->commandClass) {
        problem = "command class " + std::to_string(command[1]) + " is wrong for opcode " +
                  ModelHex(opcode);
    } else if (rule->fixedCascade && (command[2] != 0xEF || command[3] != 0xFF)) {
        problem = "opcode " + ModelHex(opcode) + " must address EF FF, got " +
                  ModelHex(command[2]) + " " + ModelHex(command[3]);
    } else if (command[2] == 0xFF) {
        problem = "cascade byte 0xFF must be sent as 0xEF";
    } else if (command[2] != 0xEF &&
               (command[2] > 0x1F || (command[3] & 0x0FU) > 4 || (command[3] >> 4U) > 4)) {
        problem = "invalid cascade pair " + ModelHex(command[2]) + " " + ModelHex(command[3]);
    }
    for (int i = 0; i < 3 && problem.empty(); ++i) {
        if ((rule->fillerMask & (1U << i)) != 0 && parameters[1 + i] != kFillers[i]) {
            problem = "parameter byte " + std::to_string(i + 1) + " of opcode " + ModelHex(opcode) +
                      " must be the filler " + ModelHex(kFillers[i]) + ", got " +
                      ModelHex(parameters[1 + i]);
        }
    }
    if (problem.empty() && IsFlashOpcode(opcode) && parameters[1] > 1) {
        problem = "flash option byte must be 0 or 1, got " + ModelHex(parameters[1]);
    }
    // A sector is 32 units of 128 bytes, so the low five bits must be zero: unit 0x40 (address
    // 0x2000) passes, unit 0x45 does not.
    if (problem.empty() && opcode == kEraseFlashSector && (parameters[3] & 0x1FU) != 0) {
        problem = "erase address unit " +
                  ModelHex((uint32_t{parameters[2]} << 8U) | parameters[3]) +
                  " is not the start of a 4096-byte sector";
    }
    if (problem.empty() && (opcode == kRebuild || opcode == kRaidVerify) &&
        (parameters[1] < 0x80 || parameters[1] > 0x83 || parameters[2] > 15)) {
        problem = "RAID selector/index out of range";
    }
    if (!problem.empty()) {
        stats_.violations.push_back(problem);
        return false;
    }
    return true;
}

} // namespace vtx::emu
