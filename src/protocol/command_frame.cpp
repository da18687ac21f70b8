// The frame every command goes through: the packet sealed, sent as one exchange under the
// reader's lock, its answer polled for (proven fresh where a data answer could be an old one) and
// a lost answer sent again where that is harmless.
#include "command_frame.hpp"

#include "ack.hpp"
#include "console.hpp"
#include "status.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace vtx {

using namespace frame;

namespace {

// Commands whose repetition changes nothing more than doing them once: reads, an erase, a chunk
// write of the same bytes. A reset, a mode change or a self test is never sent twice unasked.
bool ResendsALostAnswer(CommandId id) {
    switch (id) {
    case CommandId::ReadFlashRom:
    case CommandId::EraseFlashRomSector:
    case CommandId::WriteFlashRom:
    case CommandId::GetRegister:
        return true;
    default:
        return false;
    }
}

// The first cascade parameter as the packet carries it: 0xFF (every bridge of the cascade) is sent
// as 0xEF.
constexpr uint8_t SentCascade(uint8_t param) {
    return param == 0xFF ? 0xEF : param;
}

// Fills the context's packet for command (header words, command block, parameter block and, for a
// long packet, the payload) and seals it.
void SealCommand(CommandContext& context, const CommandDefinition& command, uint8_t cascadeParam1,
                 uint8_t cascadeParam2, std::array<uint8_t, 3> arguments, const uint8_t* payload) {
    auto& packet = context.Packet;
    FillOutPacketHeader(packet);
    const bool withPayload = command.kind == PacketKind::Long;
    uint8_t* block = packet.CommandBlock();
    block[0] = static_cast<uint8_t>(command.kind);
    block[1] = command.commandClass;
    block[2] = SentCascade(cascadeParam1);
    block[3] = cascadeParam2;
    uint8_t* parameters = packet.ParameterBlock();
    parameters[0] = command.opcode;
    std::ranges::copy(arguments, parameters + 1);
    if (withPayload) {
        std::copy_n(payload, kPayloadSize, packet.Payload());
    }
    SealPacket(context, withPayload);
}

// Sends the sealed packet and polls for its answer, passing over what passOver names (see
// PollAnswer). A lost answer of a command that may be repeated is sent once more in the same
// exchange before the caller counts a failed try.
enum class Resend : uint8_t { ByKind, Allowed };

uint32_t SendAndPoll(CommandContext& context, const CommandDefinition& command,
                     const PassOver& passOver, double* pollStart = nullptr,
                     Resend resend = Resend::ByKind) {
    uint32_t status = SendPacket(context);
    if (status != 0) {
        return status;
    }
    if (pollStart != nullptr) {
        *pollStart = ThreadCpuSeconds();
    }
    // Only a command that may be sent again waits as long as this bridge has earned: for it a
    // wait that runs out means sending it once more, never a failure.
    const bool resends = resend == Resend::Allowed || ResendsALostAnswer(command.id);
    status = PollAnswer(context, command.limitMs, passOver, command.opcode,
                        resends ? AnswerWait::Learned : AnswerWait::Whole);
    if (status == STATUS_ACK_TIMEOUT && resends) {
        // The packet or its answer was lost (another reader of the disk broke it). Sound for
        // these commands only: doing one twice leaves the chip as doing it once. The packet sent
        // again waits the whole wait, so a bridge slower than it was before is never hurried.
        context.Reader->Mark("resend", "the answer was lost: the same packet again");
        status = SendPacket(context);
        if (status == 0) {
            status = PollAnswer(context, command.limitMs, passOver, command.opcode);
        }
    }
    return status;
}

using Sector = std::array<uint8_t, kSectorSize>;

Sector CopyOfSector(CommandContext& context) {
    Sector copy{};
    std::copy_n(context.Sector(), kSectorSize, copy.begin());
    return copy;
}

// An Identify between the answers before and the command to come: sent and waited for until an
// answer of its status (0x00) shows, which no data command's answer has. Gives 0 with that answer
// in sentinel, STATUS_ANSWER_UNPROVEN when only answers of another status showed, or the send's or
// the poll's failure (STATUS_ACK_TIMEOUT: nothing answered at all). The context's packet is left
// as it was.
uint32_t SendSentinel(CommandContext& context, Sector& sentinel) {
    context.Reader->Mark("stale-check", "Identify, waited for until its answer shows");
    const CommandPacket packet = context.Packet;
    const bool hasPayload = context.HasPayload;
    const CommandDefinition& identify = Definition(CommandId::Identify);
    SealCommand(context, identify, kCascadeAll, kCascadeAll, NoArguments(), nullptr);
    // An Identify changes nothing, so a lost one is sent again like a read.
    uint32_t status = SendAndPoll(context, identify, PassOver{.onlyStatus = STATUS_BRIDGE_00},
                                  nullptr, Resend::Allowed);
    context.Packet = packet;
    context.HasPayload = hasPayload;
    if (status == 0 && context.AckStatus != STATUS_BRIDGE_00) {
        return STATUS_ANSWER_UNPROVEN; // only answers of another status showed
    }
    if (status == 0) {
        sentinel = CopyOfSector(context);
    }
    return status;
}

// Sends a guarded data command (see WithFreshAnswer) and takes only an answer it can tell from
// every answer shown before. Runs inside the caller's hold of the exchange lock.
uint32_t SendProven(CommandContext& context, const CommandDefinition& command, double* pollStart) {
    if (context.ProvenAnswer) {
        // The answer proven before is the only earlier one the sector may still show.
        const uint32_t status = SendAndPoll(context, command, PassOver{}, pollStart);
        if (status != 0 || !std::equal(context.ProvenAnswer->begin(), context.ProvenAnswer->end(),
                                       context.Sector())) {
            return status;
        }
        context.Reader->Mark("stale-check", "the answer equals the one before: Identify, then "
                                            "again");
    }
    Sector sentinel{};
    if (const uint32_t status = SendSentinel(context, sentinel); status != 0) {
        return status;
    }
    // Polled after this packet, the sector shows the Identify's answer or this command's.
    const uint32_t status =
        SendAndPoll(context, command, PassOver{.sector = sentinel.data()}, pollStart);
    return status == STATUS_ACK_TIMEOUT ? STATUS_ANSWER_UNPROVEN : status;
}

} // namespace

namespace frame {

std::array<uint8_t, 3> NoArguments() {
    return {kFiller1, kFiller2, kFiller3};
}

// Everything a command does once its argument checks passed: fill and seal the packet, send it,
// poll for the answer and apply the command's result rule. The send and the poll form one
// exchange under the reader's lock, so no other exchange on the device can read in between.
FrameResult RunFrame(CommandContext& context, const CommandDefinition& command,
                     uint8_t cascadeParam1, uint8_t cascadeParam2, std::array<uint8_t, 3> arguments,
                     const uint8_t* payload, std::span<uint8_t> answer) {
    SealCommand(context, command, cascadeParam1, cascadeParam2, arguments, payload);

    FrameResult result;
    {
        ExchangeHold hold(context);
        char text[96];
        // The cascade as the packet carries it, so the mark and the packet read alike.
        std::snprintf(text, sizeof text, "%.*s cascade %02x %02x arguments %02x %02x %02x",
                      static_cast<int>(command.name.size()), command.name.data(),
                      SentCascade(cascadeParam1), cascadeParam2, arguments[0], arguments[1],
                      arguments[2]);
        context.Reader->Mark("command", text);
        if (context.Reader->ExchangeBusy()) {
            result.status = STATUS_SEND_FAILED; // no read is made: the device is busy
            return result;
        }
        const bool prove = context.ProveFreshAnswer && command.rule == ResultRule::Data;
        const bool identify = context.ProveFreshAnswer && command.id == CommandId::Identify;
        double pollStart = -1.0; // set once the packet went out whole
        if (prove) {
            result.status = SendProven(context, command, &pollStart);
        } else {
            result.status = SendAndPoll(
                context, command, identify ? PassOver{.onlyStatus = STATUS_BRIDGE_00} : PassOver{},
                &pollStart);
        }
        // Only a proven data answer tells the next command what to pass: after a failure the
        // next one starts from an Identify again.
        if (prove && result.status == 0 && context.AckStatus == STATUS_BRIDGE_20) {
            context.ProvenAnswer = CopyOfSector(context);
        } else {
            context.ProvenAnswer.reset();
        }
        if (pollStart < 0.0) {
            return result;
        }
        result.polled = true;
        result.pollSeconds = ThreadCpuSeconds() - pollStart;
        std::snprintf(text, sizeof text, "status 0x%02X",
                      result.status != 0 ? result.status : context.AckStatus);
        context.Reader->Mark("result", text);
    }
    if (result.status != 0) {
        return result;
    }
    const uint32_t ack = context.AckStatus;
    switch (command.rule) {
    case ResultRule::PassThrough:
        result.status = ack;
        break;
    case ResultRule::Completion:
        result.status = (ack == STATUS_BRIDGE_20) ? 0 : ack;
        break;
    case ResultRule::Data:
        if (ack == STATUS_BRIDGE_20) {
            std::copy_n(context.Sector() + AckSector::kDataOffset, command.answerLength,
                        answer.data());
            result.status = 0;
        } else {
            result.status = ack;
        }
        break;
    }
    return result;
}

uint32_t Run(CommandContext& context, CommandId id, uint8_t cascadeParam1, uint8_t cascadeParam2,
             std::array<uint8_t, 3> arguments, std::span<uint8_t> answer, const uint8_t* payload) {
    return RunFrame(context, Definition(id), cascadeParam1, cascadeParam2, arguments, payload,
                    answer)
        .status;
}

std::array<uint8_t, 3> WordArgument(uint8_t first, uint16_t word) {
    return {first, static_cast<uint8_t>(word >> 8U), static_cast<uint8_t>(word & 0xFFU)};
}

bool FlashAddressValid(uint32_t romAddress, uint32_t alignment) {
    return (romAddress >> 7U) <= 0xFFFFU && romAddress % alignment == 0;
}

std::array<uint8_t, 3> FlashArguments(uint32_t romAddress, bool flashOption) {
    return WordArgument(flashOption ? 1 : 0, static_cast<uint16_t>(romAddress >> 7U));
}

bool RaidArgumentsValid(uint8_t raidSelector, uint8_t raidIndex) {
    return raidSelector >= 0x80 && raidSelector <= 0x83 && raidIndex <= 15;
}

} // namespace frame

ExchangeHold::ExchangeHold(CommandContext& context) : context_(context) {
    if (context_.HoldDepth++ == 0) {
        context_.Reader->lock();
        context_.ProvenAnswer.reset();
    }
}

ExchangeHold::~ExchangeHold() {
    if (--context_.HoldDepth == 0) {
        context_.ProvenAnswer.reset();
        context_.Reader->unlock();
    }
}

} // namespace vtx
