// The seventeen commands: bytes on the wire, packet kind, result rule and answer length, and the
// argument checks that refuse a command before anything is read.
#include "protocol/command.hpp"
#include "protocol/console.hpp"
#include "protocol/crc.hpp"
#include "protocol/status.hpp"
#include "support/console_capture.hpp"
#include "support/scripted_reader.hpp"

#include <algorithm>
#include <functional>
#include <gtest/gtest.h>

namespace vtx {
namespace {

using test::MakeAckSector;
using test::Script;
using test::ScriptedReader;

using Answer = std::array<uint8_t, 400>;
using Call = std::function<uint32_t(CommandContext&, Answer&)>;

// Views the front of the caller's 400-byte array without copying, so what a command writes lands
// in the row's answer and the bytes after N stay visible to the check for overruns. N is not
// compared with 400; the longest used here is 384.
template <size_t N> std::span<uint8_t, N> First(Answer& answer) {
    return std::span<uint8_t, N>(answer.data(), N);
}

// Byte i is i * 3 modulo 256: index 85 gives 255 and index 86 wraps to 2. Since 3 and 256 share no
// factor, the 128 values all differ, so a shifted, swapped or repeated payload byte shows up.
std::array<uint8_t, 128> Pattern() {
    std::array<uint8_t, 128> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 3);
    }
    return bytes;
}

// The rows below fill these fields by position, so a new or moved field has to be matched in every
// row.
struct Row {
    const char* name;
    Call call;
    // Compared with packet bytes 8 to 11.
    std::array<uint8_t, 4> command;
    // Compared with packet bytes 12 to 15.
    std::array<uint8_t, 4> parameters;
    // True for a 144-byte body that ends in the 128-byte payload, false for a 16-byte body; four
    // CRC bytes follow either.
    bool longPacket;
    ResultRule rule;
    // How many leading answer bytes a Data command must fill when the status is 0x20; 0 for
    // commands without an answer.
    size_t answerLength;
};

// Expected values written from the command tables, independently of the code's own table.
std::vector<Row> Rows() {
    // A first cascade argument of 0xFF is expected on the wire as 0xEF, while the second goes out
    // unchanged. Parameter bytes that a command does not use hold 0xCF, 0xDF and 0xEF according to
    // their position. A register address is split high byte first: 0x123 becomes 0x01, 0x23.
    return {
        {"Identify",
         [](CommandContext& c, Answer&) { return IFCmdIdentify(c); },
         {0x00, 0x04, 0xEF, 0xFF},
         {0x10, 0xCF, 0xDF, 0xEF},
         false,
         ResultRule::PassThrough,
         0},
        {"GetTopology",
         [](CommandContext& c, Answer& a) { return IFCmdGetTopology(c, First<64>(a)); },
         {0x00, 0x04, 0xEF, 0xFF},
         {0x19, 0xCF, 0xDF, 0xEF},
         false,
         ResultRule::Data,
         64},
        {"GetRegister",
         [](CommandContext& c, Answer& a) { return IFCmdGetRegister(c, 0xFF, 0xFF, 0xFF1, a[0]); },
         {0x00, 0x04, 0xEF, 0xFF},
         {0x50, 0xCF, 0x0F, 0xF1},
         false,
         ResultRule::Data,
         1},
        {"SetRegister",
         [](CommandContext& c, Answer&) { return IFCmdSetRegister(c, 0xFF, 0xFF, 0x123, 0xAB); },
         {0x00, 0x05, 0xEF, 0xFF},
         {0x51, 0xAB, 0x01, 0x23},
         false,
         ResultRule::Completion,
         0},
        {"Reset",
         [](CommandContext& c, Answer&) { return IFCmdReset(c, 0xFF, 0xFF); },
         {0x00, 0x05, 0xEF, 0xFF},
         {0xF0, 0xCF, 0xDF, 0xEF},
         false,
         ResultRule::PassThrough,
         0},
        {"BistStart",
         [](CommandContext& c, Answer&) { return IFCmdBistStart(c, 0xFF, 0xFF, 1, 2, 3); },
         {0x00, 0x05, 0xEF, 0xFF},
         {0x60, 0x01, 0x02, 0x03},
         false,
         ResultRule::PassThrough,
         0},
        {"BistStop",
         [](CommandContext& c, Answer& a) { return IFCmdBistStop(c, 0xFF, 0xFF, First<15>(a)); },
         {0x00, 0x04, 0xEF, 0xFF},
         {0x61, 0xCF, 0xDF, 0xEF},
         false,
         ResultRule::Data,
         15},
        {"GetCapabilities",
         [](CommandContext& c, Answer& a) {
             // A pair other than 0xFF, to show that 0x1F and 0x44 reach the packet unchanged.
             return IFCmdGetCapabilities(c, 0x1F, 0x44, First<47>(a));
         },
         {0x00, 0x04, 0x1F, 0x44},
         {0x11, 0xCF, 0xDF, 0xEF},
         false,
         ResultRule::Data,
         47},
        {"ModeChange",
         [](CommandContext& c, Answer&) {
             // The same bytes that the test later looks for from packet byte 16 on.
             const auto data = Pattern();
             return IFCmdModeChange(c, 0xFF, 0x99, data);
         },
         {0x01, 0x05, 0xEF, 0x99},
         {0xB0, 0xCF, 0xDF, 0xEF},
         true,
         ResultRule::Completion,
         0},
        {"ReadFlashRom",
         [](CommandContext& c, Answer& a) {
             // The address travels as a count of 128-byte blocks: 0x7FFF80 / 0x80 = 0xFFFF, the
             // highest that two bytes hold. The final true becomes the 0x01 in front of it.
             return IFCmdReadFlashRom(c, 0xFF, 0xFF, 0x7FFF80, First<128>(a), true);
         },
         {0x00, 0x04, 0xEF, 0xFF},
         {0x20, 0x01, 0xFF, 0xFF},
         false,
         ResultRule::Data,
         128},
        {"EraseFlashRomSector",
         [](CommandContext& c, Answer&) {
             // Erase addresses are counted in 128-byte blocks too: 0x7FF000 / 0x80 = 0xFFE0. The
             // false gives the 0x00 before them.
             return IFCmdEraseFlashRomSector(c, 0xFF, 0xFF, 0x7FF000, false);
         },
         {0x00, 0x05, 0xEF, 0xFF},
         {0x23, 0x00, 0xFF, 0xE0},
         false,
         ResultRule::Completion,
         0},
        {"WriteFlashRom",
         [](CommandContext& c, Answer&) {
             const auto data = Pattern();
             // Address 0x80 is block 1, hence 0x00, 0x01 at the end of the parameters; a packet
             // that carried the byte address would show 0x80 there.
             return IFCmdWriteFlashRom(c, 0xFF, 0xFF, 0x80, data, false);
         },
         {0x01, 0x05, 0xEF, 0xFF},
         {0x25, 0x00, 0x00, 0x01},
         true,
         ResultRule::Completion,
         0},
        {"GetRAIDStatus",
         [](CommandContext& c, Answer& a) {
             return IFCmdGetRAIDStatus(c, 0x00, 0x00, First<68>(a));
         },
         {0x00, 0x04, 0x00, 0x00},
         {0x15, 0xCF, 0xDF, 0xEF},
         false,
         ResultRule::Data,
         68},
        {"GetDiskStatus",
         [](CommandContext& c, Answer& a) {
             // The longest answer in the table; it still leaves 16 bytes of the array to reveal an
             // overrun.
             return IFCmdGetDiskStatus(c, 0xFF, 0xFF, First<384>(a));
         },
         {0x00, 0x04, 0xEF, 0xFF},
         {0x17, 0xCF, 0xDF, 0xEF},
         false,
         ResultRule::Data,
         384},
        {"Rebuild",
         [](CommandContext& c, Answer&) { return IFCmdRebuild(c, 0xFF, 0xFF, 0x83, 15); },
         {0x00, 0x05, 0xEF, 0xFF},
         {0x30, 0x83, 0x0F, 0xEF},
         false,
         ResultRule::PassThrough,
         0},
        {"Verify",
         [](CommandContext& c, Answer&) { return IFCmdVerify(c, 0xFF, 0xFF, 0x80, 0); },
         {0x00, 0x05, 0xEF, 0xFF},
         {0x35, 0x80, 0x00, 0xEF},
         false,
         ResultRule::PassThrough,
         0},
        {"GetEnclosureStatus",
         [](CommandContext& c, Answer& a) {
             return IFCmdGetEnclosureStatus(c, 0xFF, 0xFF, First<8>(a));
         },
         {0x00, 0x04, 0xEF, 0xFF},
         {0x13, 0xCF, 0xDF, 0xEF},
         false,
         ResultRule::Data,
         8},
    };
}

// The packet bytes as the reads spelled them: separators dropped, up to the first poll read.
std::vector<uint8_t> PacketFromReads(const std::vector<uint32_t>& lbas) {
    // The first four reads that are not separators give two bytes each, the low byte of the sector
    // number and a zero, and later reads give one. A short packet is therefore 4 + 12 reads for 20
    // bytes, and a long one 4 + 140 reads for 148.
    std::vector<uint8_t> bytes;
    for (uint32_t lba : lbas) {
        if (lba == ACK_LBA) {
            // Reads from here on belong to polling; kept, they would be taken for packet bytes and
            // break the length check.
            break;
        }
        if (lba == SEPARATOR_LBA) {
            continue;
        }
        if (bytes.size() < 8) {
            bytes.push_back(static_cast<uint8_t>(lba));
            // This zero counts as a body byte: the CRC check runs over it as well.
            bytes.push_back(0);
        } else {
            bytes.push_back(static_cast<uint8_t>(lba & 0xFFU));
        }
    }
    return bytes;
}

// Restates the result rules by hand, so that the test does not lean on the code it checks. Status
// 0x20 stays 0x20 under PassThrough but becomes 0 under the other two rules; 0xE0 comes back as
// 0xE0 under all three.
uint32_t ExpectedResult(ResultRule rule, uint32_t status) {
    switch (rule) {
    case ResultRule::PassThrough:
        return status;
    case ResultRule::Completion:
    case ResultRule::Data:
        return (status == 0x20 || status == 0x00) ? 0 : status;
    }
    // Reached only by a value outside the three rules; it matches none of the one-byte statuses
    // tried, so the comparison fails.
    return 0xDEAD;
}

TEST(Commands, EveryCommandsBytesRuleAndAnswer) {
    const auto rows = Rows();
    // A command added to the table without a row here stops the test. Only the counts are
    // compared, not which commands they are.
    ASSERT_EQ(rows.size(), kCommandTable.size());
    for (const auto& row : rows) {
        // 0x20 and 0x00 are the two that Completion and Data turn into 0; the other three must
        // come through unchanged under every rule.
        for (uint8_t status : {0x00, 0x20, 0x10, 0xE0, 0xFF}) {
            SCOPED_TRACE(std::string(row.name) + " status " + std::to_string(status));
            Script script;
            script.ack = MakeAckSector(status);
            auto context = OpenCommandContext(std::make_unique<ScriptedReader>(script));
            ConsoleCapture console;
            Answer answer;
            // A marker value, so that bytes the command did not write can be told from those it
            // did.
            answer.fill(0xEE);
            const uint32_t result = row.call(*context, answer);
            EXPECT_EQ(result, ExpectedResult(row.rule, status));
            if (row.rule == ResultRule::Data) {
                // Success with the bytes, or the one word for an answer that carried none.
                const uint32_t withData = status == 0x20   ? 0
                                          : status == 0x00 ? STATUS_NO_DATA
                                                           : status;
                // For a Data command the result is 0 for both 0x20 and 0x00, so the result alone
                // cannot say whether bytes arrived. This has to be asked of the same context that
                // ran the command.
                EXPECT_EQ(WithData(*context, result), withData);
            }

            const auto packet = PacketFromReads(script.lbas);
            const size_t bodyLength = row.longPacket ? 144 : 16;
            // Fatal on a mismatch, because the index arithmetic below would otherwise run past the
            // end of a short packet.
            ASSERT_EQ(packet.size(), bodyLength + 4);
            EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 8, packet.begin() + 12),
                      std::vector<uint8_t>(row.command.begin(), row.command.end()));
            EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 12, packet.begin() + 16),
                      std::vector<uint8_t>(row.parameters.begin(), row.parameters.end()));
            if (row.longPacket) {
                const auto payload = Pattern();
                EXPECT_TRUE(std::equal(payload.begin(), payload.end(), packet.begin() + 16));
            }
            const uint32_t crc = GetCrc32(packet.data(), static_cast<uint32_t>(bodyLength));
            // The CRC follows the body with its highest byte first, and does not cover itself.
            const uint32_t sent = (uint32_t{packet[bodyLength]} << 24U) |
                                  (uint32_t{packet[bodyLength + 1]} << 16U) |
                                  (uint32_t{packet[bodyLength + 2]} << 8U) | packet[bodyLength + 3];
            EXPECT_EQ(sent, crc);
            EXPECT_EQ(context->HasPayload, row.longPacket);

            // Status 0x00 also gives result 0 for a Data command, yet must leave the answer
            // untouched.
            const bool copied = row.rule == ResultRule::Data && status == 0x20;
            // Runs over all 400 bytes, not just the expected length, to catch a write beyond it.
            // The scripted answer counts up from 1 and wraps in a byte, so index 255 expects 0.
            for (size_t i = 0; i < answer.size(); ++i) {
                const uint8_t expected =
                    copied && i < row.answerLength ? static_cast<uint8_t>(i + 1) : 0xEE;
                ASSERT_EQ(answer[i], expected) << "answer byte " << i;
            }
        }
    }
}

TEST(Commands, TableCarriesTheLimitsAndKinds) {
    for (const auto& command : kCommandTable) {
        SCOPED_TRACE(command.name);
        // Identify alone has the short limit, in milliseconds; a new command with another limit
        // needs its own case here.
        EXPECT_EQ(command.limitMs, command.id == CommandId::Identify ? 100U : 2000U);
        const bool isLong =
            command.id == CommandId::WriteFlashRom || command.id == CommandId::ModeChange;
        EXPECT_EQ(command.kind, isLong ? PacketKind::Long : PacketKind::Short);
    }
}

TEST(Commands, RefusedArgumentsReadNothingAndKeepThePacket) {
    struct Refusal {
        const char* what;
        std::function<uint32_t(CommandContext&)> call;
    };
    Answer a{};
    const auto data = Pattern();
    // Each entry breaks one argument and keeps the others acceptable, often just past the edge:
    // selectors 0x7F and 0x84 lie on either side of 0x80 to 0x83, and index 16 follows the
    // accepted 15.
    const std::vector<Refusal> refusals{
        {"GetRegister (0x20,0x00)",
         [&](CommandContext& c) { return IFCmdGetRegister(c, 0x20, 0x00, 1, a[0]); }},
        {"SetRegister (0xEF,0x00)",
         [&](CommandContext& c) { return IFCmdSetRegister(c, 0xEF, 0x00, 1, 1); }},
        {"Reset (0xFE,0x00)", [&](CommandContext& c) { return IFCmdReset(c, 0xFE, 0x00); }},
        {"BistStart (0x00,0x05)",
         [&](CommandContext& c) { return IFCmdBistStart(c, 0x00, 0x05, 1, 2, 3); }},
        {"BistStop (0x00,0x50)",
         [&](CommandContext& c) { return IFCmdBistStop(c, 0x00, 0x50, First<15>(a)); }},
        {"GetCapabilities (0x20,0x00)",
         [&](CommandContext& c) { return IFCmdGetCapabilities(c, 0x20, 0, First<47>(a)); }},
        {"ModeChange (0x20,0x00)",
         [&](CommandContext& c) { return IFCmdModeChange(c, 0x20, 0, data); }},
        {"ReadFlashRom at 0x800000",
         [&](CommandContext& c) {
             // Properly aligned, so only the range can refuse it: block 0x10000 would no longer
             // fit the two address bytes.
             return IFCmdReadFlashRom(c, 0xFF, 0xFF, 0x800000, First<128>(a), false);
         }},
        {"ReadFlashRom at 0x40",
         [&](CommandContext& c) {
             // Within range but only half a block, so dividing by 128 would silently turn it into
             // address 0.
             return IFCmdReadFlashRom(c, 0xFF, 0xFF, 0x40, First<128>(a), false);
         }},
        {"EraseFlashRomSector at 0x80",
         [&](CommandContext& c) { return IFCmdEraseFlashRomSector(c, 0xFF, 0xFF, 0x80, false); }},
        {"EraseFlashRomSector at 0x800000",
         [&](CommandContext& c) {
             return IFCmdEraseFlashRomSector(c, 0xFF, 0xFF, 0x800000, false);
         }},
        {"WriteFlashRom at 0x81",
         [&](CommandContext& c) { return IFCmdWriteFlashRom(c, 0xFF, 0xFF, 0x81, data, false); }},
        {"WriteFlashRom (0x00,0x05)",
         [&](CommandContext& c) { return IFCmdWriteFlashRom(c, 0x00, 0x05, 0, data, false); }},
        {"GetRAIDStatus (0x00,0x05)",
         [&](CommandContext& c) { return IFCmdGetRAIDStatus(c, 0x00, 0x05, First<68>(a)); }},
        {"GetDiskStatus (0x00,0x05)",
         [&](CommandContext& c) { return IFCmdGetDiskStatus(c, 0x00, 0x05, First<384>(a)); }},
        {"GetEnclosureStatus (0x00,0x05)",
         [&](CommandContext& c) { return IFCmdGetEnclosureStatus(c, 0x00, 0x05, First<8>(a)); }},
        {"Rebuild selector 0x7F",
         [&](CommandContext& c) { return IFCmdRebuild(c, 0xFF, 0xFF, 0x7F, 0); }},
        {"Rebuild selector 0x84",
         [&](CommandContext& c) { return IFCmdRebuild(c, 0xFF, 0xFF, 0x84, 0); }},
        {"Verify selector 0x00",
         [&](CommandContext& c) { return IFCmdVerify(c, 0xFF, 0xFF, 0x00, 0); }},
        {"Verify index 16",
         [&](CommandContext& c) { return IFCmdVerify(c, 0xFF, 0xFF, 0x80, 16); }},
        {"Rebuild (0x00,0x05)",
         [&](CommandContext& c) { return IFCmdRebuild(c, 0x00, 0x05, 0x80, 0); }},
    };
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.what);
        Script script;
        // A good answer is ready, so a command that slipped past its check would return something
        // other than STATUS_INVALID_PARAMETER instead of timing out.
        script.ack = MakeAckSector(0x20);
        auto context = OpenCommandContext(std::make_unique<ScriptedReader>(script));
        // Fills the packet with a known byte, so a refusal that comes after building has begun is
        // noticed.
        context->Packet.bytes.fill(0x3C);
        EXPECT_EQ(refusal.call(*context), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(script.lbas.empty());
        EXPECT_TRUE(
            std::ranges::all_of(context->Packet.bytes, [](uint8_t b) { return b == 0x3C; }));
    }
}

TEST(CascadeParameters, ValidityRule) {
    struct Case {
        uint8_t p1;
        uint8_t p2;
        bool accepted;
    };
    // 0x99 passes beside 0xFF, but beside 0x00 a single 5 in either half of the second byte is
    // refused, while 0x44 passes beside 0x1F. 0xEF is refused as an argument although it is what
    // 0xFF turns into on the wire.
    for (const auto& c :
         {Case{0xFF, 0x99, true}, Case{0xFF, 0xFF, true}, Case{0x1F, 0x44, true},
          Case{0x00, 0x00, true}, Case{0x20, 0x00, false}, Case{0xEF, 0x00, false},
          Case{0xFE, 0x00, false}, Case{0x00, 0x05, false}, Case{0x00, 0x50, false}}) {
        // The bytes are printed in decimal: 0x1F, 0x44 shows as "31,68".
        SCOPED_TRACE(std::to_string(c.p1) + "," + std::to_string(c.p2));
        EXPECT_EQ(CheckCascadeParameters(c.p1, c.p2), c.accepted);
    }
}

TEST(Identify, PrintsItsTimingLineAfterEveryPollButNotAfterAFailedSend) {
    struct Case {
        const char* what;
        bool answer;
        bool failSend;
        uint32_t expected;
        bool printed;
    };
    for (const auto& c : {Case{"answer", true, false, 0, true},
                          Case{"timeout", false, false, STATUS_ACK_TIMEOUT, true},
                          Case{"send failed", true, true, STATUS_SEND_FAILED, false}}) {
        SCOPED_TRACE(c.what);
        Script script;
        // Without an answer the poll runs to its limit and returns STATUS_ACK_TIMEOUT, and the
        // line must still be printed.
        if (c.answer) {
            script.ack = MakeAckSector(0x00);
        }
        if (c.failSend) {
            // Read 3 falls while the packet is still being sent, before any poll. An answer is
            // scripted in this case as well, so the missing line can only come from the failed
            // send.
            script.failAtRead = 3;
        }
        auto context = OpenCommandContext(std::make_unique<ScriptedReader>(script));
        ConsoleCapture console;
        EXPECT_EQ(IFCmdIdentify(*context), c.expected);
        const auto text = console.Text();
        if (c.printed) {
            EXPECT_TRUE(text.starts_with("GetAckData:")) << text;
            EXPECT_TRUE(text.ends_with("\n"));
            // The first line break must be the last character, which rules out a second line.
            EXPECT_EQ(text.find('\n'), text.size() - 1) << "exactly one line";
            // Compares the length only, since the time varies: one digit before the point and four
            // after it.
            EXPECT_EQ(text.size(), std::string("GetAckData:0.0000\n").size()) << text;
        } else {
            EXPECT_EQ(text, "");
        }
    }
}

} // namespace
} // namespace vtx
