// Decoding a trace into exchanges.
#include "trace/trace_decode.hpp"

#include "base/printable.hpp"
#include "base/try.hpp"
#include "protocol/ack.hpp"
#include "protocol/crc.hpp"
#include "protocol/status.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>

namespace vtx {
namespace {

// Groups the records of a trace into exchanges, a packet sent and the polls for its answer, and
// puts them into words. TraceDecoder::Push keeps one open exchange per device; a mark or a read
// that begins the next packet makes Close decode it and put it among the held ones, from where
// Release passes it to emit_. Decoding runs the protocol backwards: each packet byte was sent as
// the LBA read, so the LBA less its base gives the byte. Finish must follow the last Push, as it
// closes what is still open and gives out all that is held.
std::string Range(uint32_t address, uint32_t size) {
    return Hex(address) + "-" + Hex(address + size - 1);
}

// The packet the LBAs spell, when they spell a whole one: header, command block, parameters,
// payload (a long packet), CRC, with the separators left out.
void DecodePacket(TraceExchange& exchange) {
    // Separators and polls carry no packet bytes. What is left must have exactly the length of a
    // short or a long packet; otherwise the exchange keeps packet false and just its raw LBAs.
    std::vector<uint32_t> reads;
    for (const uint32_t lba : exchange.lbas) {
        if (lba != SEPARATOR_LBA && lba != ACK_LBA) {
            reads.push_back(lba);
        }
    }
    if (reads.size() != kShortPacketLbas && reads.size() != kLongPacketLbas) {
        return;
    }
    for (size_t i = 0; i < kHeaderWords.size(); ++i) {
        if (reads[i] != kHeaderWords[i]) {
            return;
        }
    }
    CommandPacket packet;
    FillOutPacketHeader(packet);
    // Index of the next read to decode, starting behind the four header reads. Every take moves it
    // on, so the calls below must follow the order in which the parts are sent.
    size_t at = 4;
    const auto take = [&](uint32_t base, uint8_t* into, size_t count) {
        for (size_t i = 0; i < count; ++i, ++at) {
            // Each part has a window of 256 LBAs, one per byte value: base + 0x1F stands for 0x1F.
            // A read outside the window means this is no packet, and the exchange has not been
            // touched yet.
            if (reads[at] < base || reads[at] > base + 0xFF) {
                return false;
            }
            into[i] = static_cast<uint8_t>(reads[at] - base);
        }
        return true;
    };
    if (!take(LBA_BASE_COMMAND, packet.CommandBlock(), 4) ||
        !take(LBA_BASE_PARAMETER, packet.ParameterBlock(), 4)) {
        return;
    }
    const bool longPacket = reads.size() == kLongPacketLbas;
    if (longPacket && !take(LBA_BASE_PAYLOAD, packet.Payload(), kPayloadSize)) {
        return;
    }
    const uint32_t crcOffset =
        longPacket ? CommandPacket::kLongCrcOffset : CommandPacket::kShortCrcOffset;
    std::array<uint8_t, 4> crc{};
    if (!take(LBA_BASE_CRC, crc.data(), 4)) {
        return;
    }
    // The exchange counts as a packet from here on, even with a wrong CRC or an unknown opcode, so
    // that a damaged or foreign packet is still described.
    exchange.packet = true;
    exchange.longPacket = longPacket;
    // Computed over the rebuilt bytes in front of the CRC and compared with the four bytes sent,
    // highest byte first.
    const uint32_t computed = GetCrc32(packet.bytes.data(), crcOffset);
    exchange.crcOk = crc[0] == (computed >> 24U) && crc[1] == ((computed >> 16U) & 0xFFU) &&
                     crc[2] == ((computed >> 8U) & 0xFFU) && crc[3] == (computed & 0xFFU);
    const uint8_t* block = packet.CommandBlock();
    exchange.commandClass = block[1];
    exchange.cascade1 = block[2];
    exchange.cascade2 = block[3];
    const uint8_t* parameters = packet.ParameterBlock();
    exchange.opcode = parameters[0];
    exchange.arguments = {parameters[1], parameters[2], parameters[3]};
    // An opcode missing from the table leaves command empty, and later steps take that as unknown.
    for (const auto& definition : kCommandTable) {
        if (definition.opcode == exchange.opcode) {
            exchange.command = definition.id;
        }
    }
    const uint32_t word =
        (static_cast<uint32_t>(exchange.arguments[1]) << 8U) | exchange.arguments[2];
    // Flash commands send the address in units of 128 bytes, high byte first: arguments 0x01 and
    // 0x20 give the word 0x0120 and the address 0x9000. The register commands below use the word
    // itself.
    const uint32_t address = word << 7U;
    if (!exchange.command) {
        return;
    }
    switch (*exchange.command) {
    case CommandId::ReadFlashRom:
        exchange.what = "read chunk " + Range(address, kChunkSize);
        break;
    case CommandId::EraseFlashRomSector:
        exchange.what = "erase sector " + Range(address, kFlashSectorSize);
        break;
    case CommandId::WriteFlashRom:
        exchange.what = "write chunk " + Range(address, kChunkSize);
        break;
    case CommandId::GetRegister:
        exchange.what = "register " + Hex(word);
        break;
    case CommandId::SetRegister:
        exchange.what = "register " + Hex(word) + " = " + Hex(exchange.arguments[0]);
        break;
    default:
        break;
    }
}

// Must run after DecodePacket, because the command it found decides how many data bytes the answer
// holds. Without both signatures the status and data stay unset.
void DecodeAnswer(TraceExchange& exchange, const std::array<uint8_t, kSectorSize>& last) {
    exchange.answered = AckSector::HasSignatures(last.data());
    if (!exchange.answered) {
        return;
    }
    exchange.status = GetAckStatus(last[AckSector::kStatusOffset]);
    // Only under this status, and for a known command, is the data area copied; its length comes
    // from the command's definition.
    if (exchange.command && exchange.status == STATUS_BRIDGE_20) {
        const uint32_t length = Definition(*exchange.command).answerLength;
        exchange.data.assign(last.begin() + AckSector::kDataOffset,
                             last.begin() + AckSector::kDataOffset + length);
    }
}

} // namespace

TraceExchange DecodeLbas(const std::string& device, std::vector<uint32_t> lbas) {
    TraceExchange exchange;
    exchange.device = device;
    // Counted before the list is moved away in the next line.
    exchange.polls = static_cast<size_t>(std::count(lbas.begin(), lbas.end(), ACK_LBA));
    exchange.lbas = std::move(lbas);
    DecodePacket(exchange);
    return exchange;
}

void TraceDecoder::Close(Open& current) {
    // An exchange without a single read is not given out. Its marks wait in pending, which is left
    // alone here, and go to the next exchange of the device.
    if (current.started) {
        DecodePacket(current.exchange);
        DecodeAnswer(current.exchange, current.lastAck);
        ++summary_.exchanges;
        summary_.commands += current.exchange.command ? 1 : 0;
        held_.push(std::move(current.exchange));
    }
    current.exchange = TraceExchange{};
    current.started = false;
}

// Gives out the held exchanges that no open one began before (all of them when asked, or when
// too many are held).
void TraceDecoder::Release(bool all) {
    // Stays at the largest value when no exchange is open, so everything held can go.
    size_t firstOpen = SIZE_MAX;
    for (const auto& [device, current] : open_) {
        if (current.started) {
            firstOpen = std::min(firstOpen, current.exchange.line);
        }
    }
    while (!held_.empty() &&
           (all || held_.top().line < firstOpen || held_.size() > kMostHeldExchanges)) {
        // top() is const: the exchange is moved out just before it is popped.
        TraceExchange next = std::move(const_cast<TraceExchange&>(held_.top()));
        held_.pop();
        emit_(std::move(next));
    }
}

void TraceDecoder::Push(const TraceRecord& record) {
    if (!anyRecord_) {
        anyRecord_ = true;
        firstMicros_ = record.micros;
    }
    // The time covered so far, counted from the first record rather than from the start of the
    // trace.
    summary_.micros = record.micros - firstMicros_;
    Open& current = open_[record.device];
    switch (record.kind) {
    case TraceRecord::Kind::Mark:
        summary_.resends += record.mark == "resend" ? 1 : 0;
        summary_.waitsOut += record.mark == "wait-out" ? 1 : 0;
        summary_.staleChecks += record.mark == "stale-check" ? 1 : 0;
        // A command sent or a packet sent again begins an exchange; the rest belong to the
        // one going on.
        if (record.mark == "command" || record.mark == "resend") {
            // Closed before the mark is stored, so the mark goes with the packet about to be sent
            // and not with the one before it.
            Close(current);
            Release(false);
            current.pending.emplace_back(record.mark, record.text);
        } else if (current.started) {
            current.exchange.marks.emplace_back(record.mark, record.text);
        } else {
            // No read has come yet, so the mark is kept until the exchange starts.
            current.pending.emplace_back(record.mark, record.text);
        }
        return;
    case TraceRecord::Kind::Read:
    case TraceRecord::Kind::Failed:
        // Splits exchanges even where no mark does: reads that follow a poll belong to a new
        // packet.
        if (current.exchange.polls > 0) {
            Close(current); // the answer was read: this read sends the next packet
            Release(false);
        }
        break;
    case TraceRecord::Kind::Ack:
        break;
    }
    TraceExchange& exchange = current.exchange;
    // The first read or poll fixes the start time and the line, which Release orders by, and takes
    // over the marks that waited.
    if (!current.started) {
        current.started = true;
        exchange.device = record.device;
        exchange.startMicros = record.micros;
        exchange.line = record.line;
        exchange.marks = std::move(current.pending);
        current.pending.clear();
    }
    exchange.endMicros = record.micros;
    ++summary_.reads;
    // Bounds the memory of one exchange. Reads past the limit are only counted, while polls and
    // failed reads are still tallied below.
    if (exchange.lbas.size() < kMostExchangeReads) {
        exchange.lbas.push_back(record.lba);
    } else {
        ++exchange.unkeptReads;
    }
    if (record.kind == TraceRecord::Kind::Failed) {
        ++exchange.failedReads;
        ++summary_.failedReads;
    } else if (record.kind == TraceRecord::Kind::Ack) {
        ++exchange.polls;
        ++summary_.polls;
        // Each poll overwrites the one before, so a long wait costs one sector per device and not
        // one per poll.
        current.lastAck = *record.bytes;
    }
}

void TraceDecoder::Finish() {
    for (auto& [device, current] : open_) {
        Close(current);
    }
    // No exchange is open any more, so nothing held has to wait.
    Release(true);
}

std::vector<TraceExchange> DecodeTrace(const std::vector<TraceRecord>& records) {
    std::vector<TraceExchange> done;
    // The callback writes into done by reference, so done must outlive the decoder; being declared
    // first, it does.
    TraceDecoder decoder(
        [&done](TraceExchange&& exchange) { done.push_back(std::move(exchange)); });
    for (const auto& record : records) {
        decoder.Push(record);
    }
    decoder.Finish();
    return done;
}

std::string ShortLbas(const std::vector<uint32_t>& lbas) {
    std::string text;
    const auto add = [&text](uint32_t lba) {
        char number[16];
        std::snprintf(number, sizeof number, "%x", lba);
        text += (text.empty() ? "" : " ") + std::string(number);
    };
    // Up to 12 LBAs are shown in full. Of a longer list the first eight and the last three remain,
    // so 20 reads show 11 numbers, "..." between them and "(20 reads)" at the end.
    if (lbas.size() <= 12) {
        for (const uint32_t lba : lbas) {
            add(lba);
        }
    } else {
        for (size_t i = 0; i < 8; ++i) {
            add(lbas[i]);
        }
        text += " ...";
        for (size_t i = lbas.size() - 3; i < lbas.size(); ++i) {
            add(lbas[i]);
        }
    }
    return text + " (" + std::to_string(lbas.size()) + (lbas.size() == 1 ? " read)" : " reads)");
}

std::string AnswerMeaning(const TraceExchange& exchange) {
    // The same status goes with a plain result and with returned data, so the command decides: one
    // with an answer length above zero gets "the command's data", any other the status's own
    // meaning.
    const bool data = exchange.command && exchange.status == STATUS_BRIDGE_20 &&
                      Definition(*exchange.command).answerLength > 0;
    return data ? std::string("the command's data") : std::string(StatusMeaning(exchange.status));
}

std::string DescribeExchange(const TraceExchange& exchange) {
    char time[32];
    // Microseconds shown as milliseconds with three decimals, padded so that lines align: 1500
    // prints as 1.500 ms.
    std::snprintf(time, sizeof time, "%10.3f ms",
                  static_cast<double>(exchange.startMicros) / 1000.0);
    std::string text = std::string(time) + "  " + OneLine(exchange.device) + "  ";
    // Goes from the most that is known to the least: a command from the table, a whole packet with
    // a foreign opcode, polls alone, and last reads that spell nothing.
    if (exchange.command) {
        text += std::string(Definition(*exchange.command).name);
        if (!exchange.what.empty()) {
            text += " " + exchange.what;
        }
        char parameters[64];
        std::snprintf(parameters, sizeof parameters,
                      " [cascade %02x %02x, arguments %02x %02x %02x]", exchange.cascade1,
                      exchange.cascade2, exchange.arguments[0], exchange.arguments[1],
                      exchange.arguments[2]);
        text += parameters;
        if (!exchange.crcOk) {
            text += " CRC WRONG";
        }
    } else if (exchange.packet) {
        text += "unknown opcode " + Hex(exchange.opcode);
    } else if (!exchange.lbas.empty() &&
               std::ranges::all_of(exchange.lbas, [](uint32_t lba) { return lba == ACK_LBA; })) {
        // The fresh-answer guard reads the sector as it stands before it sends a packet.
        text += "the acknowledgement sector as it stood before the packet";
    } else {
        text += "no whole packet";
    }
    text += "  lbas " + ShortLbas(exchange.lbas);
    text += "  polls " + std::to_string(exchange.polls);
    if (exchange.answered) {
        char status[16];
        std::snprintf(status, sizeof status, "0x%02X", exchange.status);
        text += "  answer " + std::string(status) + " (" + AnswerMeaning(exchange) + ")";
        if (!exchange.data.empty()) {
            text += ", " + std::to_string(exchange.data.size()) + " bytes";
        }
    } else if (exchange.polls > 0) {
        text += "  no answer";
    }
    if (exchange.unkeptReads > 0) {
        text += "  and " + std::to_string(exchange.unkeptReads) + " more reads";
    }
    if (exchange.failedReads > 0) {
        text += "  " + std::to_string(exchange.failedReads) + " failed reads";
    }
    for (const auto& [kind, what] : exchange.marks) {
        // A "command" mark or one of another kind is left out, and these three show what went
        // other than planned.
        if (kind == "resend" || kind == "wait-out" || kind == "stale-check") {
            text += "  <" + kind + ": " + what + ">";
        }
    }
    return text;
}

} // namespace vtx
