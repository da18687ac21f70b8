// Packet image, CRC seal and LBA encoding with separators, against a scripted reader.
#include "protocol/command.hpp"
#include "protocol/crc.hpp"
#include "protocol/packet.hpp"
#include "protocol/status.hpp"
#include "support/scripted_reader.hpp"

#include <gtest/gtest.h>

namespace vtx {
namespace {

using test::OpenScripted;
using test::Script;
using test::ScriptedReader;

// Fills header, blocks and (optionally) payload, seals and sends; returns the send status.
uint32_t SendBlocks(CommandContext& context, std::array<uint8_t, 4> command,
                    std::array<uint8_t, 4> parameters, const std::vector<uint8_t>& payload = {}) {
    FillOutPacketHeader(context.Packet);
    // The copies do not check the room at the destination, so a payload must be no longer than
    // kPayloadSize.
    std::ranges::copy(command, context.Packet.CommandBlock());
    std::ranges::copy(parameters, context.Packet.ParameterBlock());
    std::ranges::copy(payload, context.Packet.Payload());
    // Sealing comes last because the CRC covers what was filled in before it: bytes 0 to 15 of a
    // short packet, 0 to 143 of one with a payload. An empty payload selects the short form.
    SealPacket(context, !payload.empty());
    return SendPacket(context);
}

TEST(Transport, IdentifyPacketMatchesTheWorkedExample) {
    Script script;
    auto context = OpenScripted(script);
    ASSERT_EQ(SendBlocks(*context, {0x00, 0x04, 0xEF, 0xFF}, {0x10, 0xCF, 0xDF, 0xEF}), 0U);
    // Eight header bytes, four command bytes, four parameter bytes, then the CRC with its highest
    // byte first.
    const std::array<uint8_t, 20> image{0x43, 0x00, 0x71, 0x00, 0xA7, 0x00, 0xDF, 0x00, 0x00, 0x04,
                                        0xEF, 0xFF, 0x10, 0xCF, 0xDF, 0xEF, 0x1B, 0xDF, 0x38, 0x2E};
    EXPECT_TRUE(std::equal(image.begin(), image.end(), context->Packet.bytes.begin()));
    // A header word is read as an LBA by itself, low byte first: 0x43, 0x00 gives 0x43. The other
    // bytes are added to the base of their group: command 0x04 gives 0x104, parameter 0xCF gives
    // 0x2CF, CRC 0x1B gives 0x41B.
    const std::vector<uint32_t> reads{0x43,  0x71,  0xA7,  0xDF,  0x100, 0x104, 0x1EF, 0x1FF,
                                      0x210, 0x2CF, 0x2DF, 0x2EF, 0x41B, 0x4DF, 0x438, 0x42E};
    EXPECT_EQ(script.lbas, reads);
    EXPECT_EQ(context->LbaCount, 0U);
    EXPECT_FALSE(context->HasPayload);
}

TEST(Transport, SeparatorsGoBetweenEqualNeighboursOnly) {
    struct Case {
        const char* what;
        std::array<uint8_t, 4> command;
        std::array<uint8_t, 4> parameters;
        std::vector<uint32_t> blockReads; // reads from the fifth LBA up to the CRC group
    };
    // Neighbours are compared as LBAs, not as bytes. Parameters 0x00, 0x00 both give 0x200 and
    // need 0x5FFF between them, while 0x10 ending the command block and 0x10 opening the
    // parameters give 0x110 and 0x210 and need nothing.
    const std::vector<Case> cases{
        {"three equal parameter bytes in a row",
         {0x00, 0x04, 0xEF, 0xFF},
         {0x20, 0x00, 0x00, 0x00},
         {0x100, 0x104, 0x1EF, 0x1FF, 0x220, 0x200, 0x5FFF, 0x200, 0x5FFF, 0x200}},
        {"equal bytes across a block boundary",
         {0x00, 0x04, 0xEF, 0x10},
         {0x10, 0xCF, 0xDF, 0xEF},
         {0x100, 0x104, 0x1EF, 0x110, 0x210, 0x2CF, 0x2DF, 0x2EF}},
        {"three equal in the command block",
         {0x07, 0x07, 0x07, 0x01},
         {0x10, 0x11, 0x12, 0x13},
         {0x107, 0x5FFF, 0x107, 0x5FFF, 0x107, 0x101, 0x210, 0x211, 0x212, 0x213}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Script script;
        auto context = OpenScripted(script);
        ASSERT_EQ(SendBlocks(*context, c.command, c.parameters), 0U);
        // This bound must hold before the iterators below are formed; the 4 stands for the header
        // reads.
        ASSERT_GE(script.lbas.size(), 4 + c.blockReads.size());
        EXPECT_EQ(script.lbas[0], 0x43U) << "the first read is the first header word";
        const std::vector<uint32_t> blockReads(script.lbas.begin() + 4,
                                               script.lbas.begin() + 4 +
                                                   static_cast<long>(c.blockReads.size()));
        EXPECT_EQ(blockReads, c.blockReads);
        // Every read of the packet after the blocks is a CRC byte or a separator.
        for (size_t i = 4 + c.blockReads.size(); i < script.lbas.size(); ++i) {
            // The CRC differs from case to case and may itself hold equal neighbours, so its reads
            // are checked by range and not by value.
            const uint32_t lba = script.lbas[i];
            EXPECT_TRUE((lba >= LBA_BASE_CRC && lba <= 0x4FF) || lba == SEPARATOR_LBA) << lba;
        }
    }
}

TEST(Transport, LongPacketOfEqualPayloadBytesNeeds255PayloadReads) {
    Script script;
    auto context = OpenScripted(script);
    const std::vector<uint8_t> payload(kPayloadSize, 0x5A);
    ASSERT_EQ(SendBlocks(*context, {0x01, 0x05, 0xEF, 0xFF}, {0x25, 0x00, 0x00, 0x01}, payload),
              0U);
    EXPECT_TRUE(context->HasPayload);
    size_t payloadReads = 0;
    size_t separatorsInPayload = 0;
    // The two zero parameters put a separator at index 10, so index 12 is the last parameter read,
    // 0x201. It matches neither counter, and the count starts with the payload right after it.
    for (size_t i = 12; i < script.lbas.size() && (script.lbas[i] & ~0xFFU) != LBA_BASE_CRC; ++i) {
        payloadReads += script.lbas[i] == 0x35A ? 1 : 0;
        separatorsInPayload += script.lbas[i] == SEPARATOR_LBA ? 1 : 0;
    }
    EXPECT_EQ(payloadReads, 128U);
    // 128 equal bytes have 127 gaps between them, which makes the 255 reads.
    EXPECT_EQ(separatorsInPayload, 127U);
    // The CRC covers all 144 bytes before it.
    const uint32_t crc = GetCrc32(context->Packet.bytes.data(), 144);
    EXPECT_EQ(context->Packet.bytes[144], crc >> 24U);
    EXPECT_EQ(context->Packet.bytes[147], crc & 0xFFU);
}

TEST(Transport, AFailedReadStopsThePacketAtOnce) {
    // The first header word, the second command byte and the last CRC byte of a packet of 16
    // reads.
    for (size_t failing : {size_t{0}, size_t{5}, size_t{15}}) {
        SCOPED_TRACE(failing);
        Script script;
        script.failAtRead = failing;
        auto context = OpenScripted(script);
        EXPECT_EQ(SendBlocks(*context, {0x00, 0x04, 0xEF, 0xFF}, {0x10, 0xCF, 0xDF, 0xEF}),
                  STATUS_SEND_FAILED);
        // The failing read is logged too, hence the one added.
        EXPECT_EQ(script.lbas.size(), failing + 1) << "no LBA after the failed one is read";
    }
}

TEST(Transport, ContextOnANodeThatDidNotOpenFailsTheFirstRead) {
    auto context = OpenCommandContext("/nonexistent/vtx-test-node");
    ASSERT_NE(context, nullptr);
    // A failed open still yields a context; the failure shows in the handle and the reader's
    // error, and then as a failed send.
    EXPECT_EQ(context->DeviceHandle, -1);
    EXPECT_EQ(context->Reader->OpenError(), ENOENT);
    EXPECT_EQ(IFCmdIdentify(*context), STATUS_SEND_FAILED);
}

TEST(Transport, ShortPacketAfterALongOneLeavesTheTailOfTheImage) {
    Script script;
    auto context = OpenScripted(script);
    const std::vector<uint8_t> payload(kPayloadSize, 0xA5);
    ASSERT_EQ(SendBlocks(*context, {0x01, 0x05, 0xEF, 0xFF}, {0x25, 0x00, 0x00, 0x00}, payload),
              0U);
    const std::array<uint8_t, 4> longCrc{context->Packet.bytes[144], context->Packet.bytes[145],
                                         context->Packet.bytes[146], context->Packet.bytes[147]};
    script.lbas.clear();
    ASSERT_EQ(SendBlocks(*context, {0x00, 0x04, 0xEF, 0xFF}, {0x10, 0xCF, 0xDF, 0xEF}), 0U);
    // The short packet writes bytes 0 to 19, so its CRC replaces the first four payload bytes and
    // the other 124 stay.
    for (size_t i = 20; i < 144; ++i) {
        EXPECT_EQ(context->Packet.bytes[i], 0xA5) << i;
    }
    EXPECT_TRUE(std::equal(longCrc.begin(), longCrc.end(), context->Packet.bytes.begin() + 144));
    // The old tail stays in the image but is not sent: 4 header words and 12 bytes make 16 reads.
    EXPECT_EQ(script.lbas.size(), 16U);
}

} // namespace
} // namespace vtx
