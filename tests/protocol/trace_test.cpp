// The trace file: what a recording run writes is what reading it back gives, devices of any name
// included, and a file that is no trace is refused with its line.
#include "protocol/ack.hpp"
#include "protocol/trace.hpp"
#include "protocol/trace_decode.hpp"
#include "support/temp_dir.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace vtx {
namespace {

TEST(Trace, WhatIsRecordedReadsBackWithEveryDeviceName) {
    test::TempDir dir;
    const std::string path = dir.Path("run.trace");
    const std::string odd = "/dev/disk/by-id/usb-My Disk%20\xC3\xA9\n";
    std::array<uint8_t, kSectorSize> answer{};
    answer[0] = 0x5A;
    answer[511] = 0xA5;
    {
        auto trace = TraceFile::Create(path, {"a test"});
        ASSERT_TRUE(trace.has_value()) << trace.error().message;
        (*trace)->Mark(odd, "command", "Identify with spaces");
        (*trace)->Read(odd, 0x43, true, answer);
        (*trace)->Read("/dev/sdb", 0x100, false, answer);
        (*trace)->Read(odd, ACK_LBA, true, answer);
        (*trace)->Read(odd, ACK_LBA, true, answer); // the same answer: "="
        // Made new: never over a file.
        EXPECT_FALSE(TraceFile::Create(path, {}).has_value());
    }
    const auto records = ReadTrace(path);
    ASSERT_TRUE(records.has_value()) << records.error().message;
    ASSERT_EQ(records->size(), 5U);
    EXPECT_EQ((*records)[0].kind, TraceRecord::Kind::Mark);
    EXPECT_EQ((*records)[0].device, odd);
    EXPECT_EQ((*records)[0].text, "Identify with spaces");
    EXPECT_EQ((*records)[1].lba, 0x43U);
    EXPECT_EQ((*records)[2].kind, TraceRecord::Kind::Failed);
    EXPECT_EQ((*records)[2].device, "/dev/sdb");
    for (size_t i : {3U, 4U}) {
        EXPECT_EQ((*records)[i].kind, TraceRecord::Kind::Ack);
        ASSERT_TRUE((*records)[i].bytes);
        EXPECT_EQ(*(*records)[i].bytes, answer);
    }
    EXPECT_EQ((*records)[3].bytes, (*records)[4].bytes) << "a repeated answer is shared";
    for (size_t i = 1; i < records->size(); ++i) {
        EXPECT_GE((*records)[i].micros, (*records)[i - 1].micros) << "times never go back";
    }
    const auto exchanges = DecodeTrace(*records);
    size_t reads = 0;
    for (const auto& exchange : exchanges) {
        reads += exchange.lbas.size();
    }
    EXPECT_EQ(reads, 4U) << "every read belongs to one exchange";
}

TEST(Trace, WhatIsNoTraceIsRefusedWithItsLine) {
    test::TempDir dir;
    struct Case {
        const char* what;
        std::string text;
        const char* says;
    };
    const Case cases[] = {
        {"no magic line", "hello\n", "line 1"},
        {"a read before its device is named", "vtxtrace 1\n5 R 1 43\n", "line 2"},
        {"an LBA that is no number", "vtxtrace 1\nD 1 /dev/sdb\n5 R 1 xyz\n", "line 3"},
        {"a short acknowledgement", "vtxtrace 1\nD 1 /dev/sdb\n5 A 1 00ff\n", "line 3"},
        {"\"=\" before any acknowledgement", "vtxtrace 1\nD 1 /dev/sdb\n5 A 1 =\n", "line 3"},
        {"an unknown kind", "vtxtrace 1\nD 1 /dev/sdb\n5 Q 1 43\n", "line 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.Path("bad.trace");
        // The temporary stream closes at the end of this statement, so the text is on file before
        // ReadTrace opens it.
        std::ofstream(path, std::ios::trunc) << c.text;
        const auto records = ReadTrace(path);
        ASSERT_FALSE(records.has_value());
        EXPECT_NE(records.error().message.find(c.says), std::string::npos)
            << records.error().message;
    }
}

} // namespace
} // namespace vtx
