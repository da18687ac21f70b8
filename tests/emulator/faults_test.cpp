// The fault description parser.
#include "emulator/faults.hpp"

#include <gtest/gtest.h>

namespace vtx::emu {
namespace {

// The text holds seven fault lines among a comment line, a blank line and a trailing comment, so
// the size check of 7 shows that those add no entry. The indexes below follow the order in which
// the faults were written.
TEST(FaultParser, ReadsEveryKindWithItsKeys) {
    const auto faults = ParseFaults("# a comment\n"
                                    "status opcode=0x25 status=0xE0 count=3 address=0x2280\n"
                                    "\n"
                                    "noanswer opcode=16   # Identify\n"
                                    "readerror lba=0x11 count=2\n"
                                    "shortread lba=0x41B\n"
                                    "stray lba=0 at=6\n"
                                    "stale count=4\n"
                                    "powercut after=40\n");
    ASSERT_TRUE(faults.has_value()) << faults.error().message;
    ASSERT_EQ(faults->size(), 7U);
    const Fault& status = (*faults)[0];
    EXPECT_EQ(status.kind, FaultKind::Status);
    EXPECT_EQ(status.opcode, 0x25);
    EXPECT_EQ(status.status, 0xE0);
    EXPECT_EQ(status.count, 3U);
    EXPECT_EQ(status.address, 0x2280U);
    // The text gives this opcode as 16, so a match with 0x10 shows that decimal reads as well as
    // hex. The key left out stays empty instead of becoming 0.
    EXPECT_EQ((*faults)[1].opcode, 0x10);
    EXPECT_FALSE((*faults)[1].address.has_value());
    EXPECT_EQ((*faults)[2].lba, 0x11U);
    EXPECT_EQ((*faults)[2].count, 2U);
    EXPECT_EQ((*faults)[3].kind, FaultKind::ShortRead);
    EXPECT_EQ((*faults)[4].at, 6U);
    EXPECT_EQ((*faults)[5].count, 4U);
    EXPECT_EQ((*faults)[6].after, 40U);
}

TEST(FaultParser, RefusesWhatItCannotRead) {
    // One text for each kind of refusal: an unknown kind, a number too big for a byte, a word for
    // a number, a key with no value and an unknown key.
    for (const char* text : {"explode now\n", "status opcode=0x100\n", "status count=three\n",
                             "stray lba\n", "readerror colour=3\n"}) {
        SCOPED_TRACE(text);
        const auto faults = ParseFaults(text);
        ASSERT_FALSE(faults.has_value());
        EXPECT_NE(faults.error().message.find("line 1"), std::string::npos)
            << faults.error().message;
    }
}

} // namespace
} // namespace vtx::emu
