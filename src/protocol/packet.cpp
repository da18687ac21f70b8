// Command context lifetime and the packet transport over the sector-read seam.
#include "packet.hpp"

#include "base/files.hpp"
#include "base/try.hpp"
#include "console.hpp"
#include "crc.hpp"
#include "device_access.hpp"
#include "status.hpp"

#include <new>
#include <unistd.h>

namespace vtx {

namespace {

// The reader of a device as the options wrap it, when they do.
std::unique_ptr<SectorReader> Traced(std::unique_ptr<SectorReader> reader,
                                     const std::string& device, const ChannelOptions& options) {
    return options.wrap ? options.wrap(std::move(reader), device) : std::move(reader);
}

} // namespace

ContextPtr OpenCommandContext(const char* path, const ChannelOptions& options) {
    return OpenCommandContext(Traced(std::make_unique<PosixSectorReader>(path), path, options),
                              options);
}

ContextPtr OpenCommandContext(UniqueFd fd, const std::string& path, const ChannelOptions& options) {
    return OpenCommandContext(
        Traced(std::make_unique<PosixSectorReader>(std::move(fd), path), path, options), options);
}

ContextPtr OpenCommandContext(std::unique_ptr<SectorReader> reader, const ChannelOptions& options) {
    // Each allocation failure has its own message; whatever was obtained before is released by
    // the owners going out of scope.
    std::unique_ptr<HddStructure> hdd;
    try {
        hdd = std::make_unique<HddStructure>();
    } catch (const std::bad_alloc&) {
        ConsoleWrite("\nHDD Structure Memory allocate fail!!!\n");
        return nullptr;
    }
    std::unique_ptr<std::array<uint32_t, kLongPacketLbas>> lbas;
    try {
        lbas = std::make_unique<std::array<uint32_t, kLongPacketLbas>>();
    } catch (const std::bad_alloc&) {
        ConsoleWrite("\nPhysical LBA array Memory allocate fail!!!\n");
        return nullptr;
    }
    std::unique_ptr<SectorBlock> sector;
    ContextPtr context;
    try {
        sector = std::make_unique<SectorBlock>();
        context = std::make_unique<CommandContext>();
    } catch (const std::bad_alloc&) {
        ConsoleWrite("\nRead disk buffer Memory allocate fail!!!\n");
        return nullptr;
    }
    context->LbaList = std::move(lbas);
    context->SectorBuffer = std::move(sector);
    context->Hdd = std::move(hdd);
    context->DeviceHandle = reader->Handle();
    context->Reader = std::move(reader);
    context->AnswerWaitMs = options.answerWaitMs;
    context->AnswerMargin = options.answerMargin;
    return context;
}

std::expected<ContextPtr, Error> OpenChannel(const std::string& path,
                                             const ChannelOptions& options) {
    auto context = OpenCommandContext(path.c_str(), options);
    if (!context) {
        return std::unexpected(
            Error{ErrorKind::Internal, ENOMEM, "cannot open " + path + ": out of memory"});
    }
    if (const int errnum = context->Reader->OpenError(); errnum != 0) {
        std::string advice = "check the path";
        if ((errnum == EACCES || errnum == EPERM) && ::geteuid() == 0) {
            // Root was refused: no right of the node's is missing; something holds or forbids it.
            advice = "the system refused even root (a security module, or a device that may not "
                     "be opened); check the system log";
        } else if (errnum == EACCES || errnum == EPERM) {
            advice = "run as root, or grant read access with: sudo setfacl -m u:$USER:r " +
                     ShellQuote(path);
        } else if (errnum == EBUSY) {
            advice = "another program holds the device exclusively; close it and try again";
        }
        return std::unexpected(
            Error{ErrorKind::Device, errnum,
                  "cannot open " + path + " for reading: " + ErrnoText(errnum) + "; " + advice});
    }
    return context;
}

void CloseCommandContext(ContextPtr context) {
    context.reset();
}

// Fills image bytes 0 to 7, each word low byte first: 0x43 is stored as 43 00. SendPacket joins
// the pairs in the same order.
void FillOutPacketHeader(CommandPacket& packet) {
    for (size_t i = 0; i < kHeaderWords.size(); ++i) {
        packet.bytes[2 * i] = static_cast<uint8_t>(kHeaderWords[i] & 0xFFU);
        packet.bytes[2 * i + 1] = static_cast<uint8_t>(kHeaderWords[i] >> 8U);
    }
}

// Call this after the header, command, parameter and payload bytes are final, because a later
// change to them would no longer match the CRC. The kind recorded here also tells SendPacket where
// to find the CRC.
void SealPacket(CommandContext& context, bool withPayload) {
    const uint32_t length =
        withPayload ? CommandPacket::kLongCrcOffset : CommandPacket::kShortCrcOffset;
    const uint32_t crc = GetCrc32(context.Packet.bytes.data(), length);
    for (uint32_t i = 0; i < 4; ++i) {
        // The shifts are 24, 16, 8 and 0, so a CRC of 0x77073096 is stored as 77 07 30 96.
        context.Packet.bytes[length + i] = static_cast<uint8_t>(crc >> (24U - 8U * i));
    }
    context.HasPayload = withPayload;
}

// Header words are used as sector numbers directly, while every later byte is added to the base of
// its block. A command byte 0x12 becomes a read of 0x112 and the same value as a parameter 0x212.
// The bases lie 0x100 apart, so a byte of 0 to 255 never runs into the next block's range.
uint32_t SendPacket(CommandContext& context) {
    auto& lbas = *context.LbaList;
    const auto& image = context.Packet.bytes;
    for (size_t i = 0; i < 4; ++i) {
        lbas[i] =
            static_cast<uint32_t>(image[2 * i]) | (static_cast<uint32_t>(image[2 * i + 1]) << 8U);
    }
    for (uint32_t i = 0; i < 4; ++i) {
        lbas[4 + i] = LBA_BASE_COMMAND + image[CommandPacket::kCommandOffset + i];
        lbas[8 + i] = LBA_BASE_PARAMETER + image[CommandPacket::kParameterOffset + i];
    }
    // Four header, four command and four parameter entries are already placed. Four CRC entries
    // make 16 for a short packet; 128 payload entries more make 144, exactly the capacity of
    // LbaList.
    uint32_t next = 12;
    uint32_t crcOffset = CommandPacket::kShortCrcOffset;
    if (context.HasPayload) {
        for (uint32_t i = 0; i < kPayloadSize; ++i) {
            lbas[next++] = LBA_BASE_PAYLOAD + image[CommandPacket::kPayloadOffset + i];
        }
        crcOffset = CommandPacket::kLongCrcOffset;
    }
    for (uint32_t i = 0; i < 4; ++i) {
        lbas[next++] = LBA_BASE_CRC + image[crcOffset + i];
    }
    context.LbaCount = next;
    return SendPhysicalLBA(context);
}

uint32_t SendPhysicalLBA(CommandContext& context) {
    // Zero stands for "nothing read yet", so no separator precedes the first sector unless that
    // sector is itself 0. The header starts at 0x43.
    uint32_t previous = 0;
    for (uint32_t i = 0; i < context.LbaCount; ++i) {
        const uint32_t lba = (*context.LbaList)[i];
        // The bridge cannot see two reads of the same sector as two bytes; a read elsewhere
        // between them marks the boundary.
        if (lba == previous && !sendLBA(SEPARATOR_LBA, *context.Reader, context.Sector())) {
            return STATUS_SEND_FAILED;
        }
        if (!sendLBA(lba, *context.Reader, context.Sector())) {
            return STATUS_SEND_FAILED;
        }
        // Keeps the packet's sector, not the separator, so a run stays split throughout: 0x200
        // three times is read as 0x200, 0x5FFF, 0x200, 0x5FFF, 0x200.
        previous = lba;
    }
    // Reached only after a complete send. A failed one leaves the count as it was, and SendPacket
    // sets it anew for the next packet.
    context.LbaCount = 0;
    return 0;
}

// The span has a fixed extent of 512, so buffer must hold at least that much; the context's
// 4096-byte block does.
bool sendLBA(uint32_t lba, SectorReader& reader, uint8_t* buffer) {
    return reader.ReadSector(lba, std::span<uint8_t, kSectorSize>(buffer, kSectorSize));
}

} // namespace vtx
