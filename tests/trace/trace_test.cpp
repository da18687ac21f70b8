// The trace file: what a recording run writes is what reading it back gives, devices of any name
// included, and a file that is no trace is refused with its line.
#include "protocol/ack.hpp"
#include "support/temp_dir.hpp"
#include "trace/trace.hpp"
#include "trace/trace_decode.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace vtx {
namespace {

// Five calls on one trace cover a mark, a good read, a failed read and two acknowledgement reads.
// The block around the writer ends its life before ReadTrace opens the same path.
TEST(Trace, WhatIsRecordedReadsBackWithEveryDeviceName) {
    test::TempDir dir;
    const std::string path = dir.Path("run.trace");
    // A space, a literal "%20", two non-ASCII bytes and a newline: each must come back unchanged,
    // although a trace is split into lines and fields at newlines and spaces.
    const std::string odd = "/dev/disk/by-id/usb-My Disk%20\xC3\xA9\n";
    std::array<uint8_t, kSectorSize> answer{};
    // Marking the first and last byte makes a shifted or shortened sector fail the comparison
    // below.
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
    // One record for each call, in call order; neither the text given to Create nor the lines that
    // name devices count as records.
    ASSERT_EQ(records->size(), 5U);
    EXPECT_EQ((*records)[0].kind, TraceRecord::Kind::Mark);
    EXPECT_EQ((*records)[0].device, odd);
    EXPECT_EQ((*records)[0].text, "Identify with spaces");
    EXPECT_EQ((*records)[1].lba, 0x43U);
    // The false passed to Read comes back as the record's kind.
    EXPECT_EQ((*records)[2].kind, TraceRecord::Kind::Failed);
    EXPECT_EQ((*records)[2].device, "/dev/sdb");
    // Record 4 was written as "=", yet it must carry the full answer, just as record 3 does.
    for (size_t i : {3U, 4U}) {
        EXPECT_EQ((*records)[i].kind, TraceRecord::Kind::Ack);
        ASSERT_TRUE((*records)[i].bytes);
        EXPECT_EQ(*(*records)[i].bytes, answer);
    }
    // This compares the pointers, where the loop above compared the contents.
    EXPECT_EQ((*records)[3].bytes, (*records)[4].bytes) << "a repeated answer is shared";
    // Equal times are allowed, since two records can fall within the same microsecond.
    for (size_t i = 1; i < records->size(); ++i) {
        EXPECT_GE((*records)[i].micros, (*records)[i - 1].micros) << "times never go back";
    }
    // The five records less the mark leave four reads: the failed one and both acknowledgements
    // count too.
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
    // A record line holds a time, a kind, a device number and a value, and the number must come
    // from an earlier D line. In the short acknowledgement, 00ff gives two bytes where a whole
    // sector is needed.
    const Case cases[] = {
        {"no magic line", "hello\n", "line 1"},
        {"a read before its device is named", "vtxtrace 1\n5 R 1 43\n", "line 2"},
        {"an LBA that is no number", "vtxtrace 1\nD 1 /dev/sdb\n5 R 1 xyz\n", "line 3"},
        {"a short acknowledgement", "vtxtrace 1\nD 1 /dev/sdb\n5 A 1 00ff\n", "line 3"},
        {"\"=\" before any acknowledgement", "vtxtrace 1\nD 1 /dev/sdb\n5 A 1 =\n", "line 3"},
        {"an unknown kind", "vtxtrace 1\nD 1 /dev/sdb\n5 Q 1 43\n", "line 3"},
        {"more devices than any station has",
         [] {
             std::string text = "vtxtrace 1\n";
             // The <= writes one device more than the limit. The expected message spells out 1024,
             // so a changed limit fails here as well.
             for (size_t i = 0; i <= kMostTraceDevices; ++i) {
                 text += "D " + std::to_string(i) + " /dev/sd" + std::to_string(i) + "\n";
             }
             return text;
         }(),
         "more than 1024 devices"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.Path("bad.trace");
        // The temporary stream is closed at the end of this statement, so the text is on file
        // before ReadTrace opens it.
        std::ofstream(path, std::ios::trunc) << c.text;
        const auto records = ReadTrace(path);
        ASSERT_FALSE(records.has_value());
        EXPECT_NE(records.error().message.find(c.says), std::string::npos)
            << records.error().message;
    }
}

// The line number doubles as the time, so times rise with the lines.
TraceRecord Read(const std::string& device, size_t line, uint32_t lba) {
    return {.kind = TraceRecord::Kind::Read,
            .micros = line,
            .device = device,
            .lba = lba,
            .line = line};
}

TraceRecord Poll(const std::string& device, size_t line) {
    // Static, so every poll shares one answer, as repeated answers in a trace that was read back
    // do.
    static const auto kAnswer = std::make_shared<const std::array<uint8_t, kSectorSize>>();
    return {.kind = TraceRecord::Kind::Ack,
            .micros = line,
            .device = device,
            .lba = ACK_LBA,
            .bytes = kAnswer,
            .line = line};
}

// Decoded as they come, the exchanges of two devices whose records interleave are given out in
// the order of their first lines, whichever closes first; the summary adds up every record; an
// exchange longer than any real one keeps a bounded part of its reads and counts the rest.
TEST(TraceDecoder, ExchangesComeOutInLineOrderAndAreBounded) {
    // A read after a poll of the same device starts a new exchange. The lines therefore group as 1
    // and 5 for a, 2 and 3 for b, 4 and 7 for b, and 6 for a.
    std::vector<TraceRecord> records = {
        Read("/dev/a", 1, 0x43), // a's first exchange, open until line 6
        Read("/dev/b", 2, 0x43), Poll("/dev/b", 3),
        Read("/dev/b", 4, 0x71), // closes b's first, which began after a's
        Poll("/dev/a", 5),       Read("/dev/a", 6, 0x43),
        Poll("/dev/b", 7),
    };
    std::vector<size_t> order;
    TraceDecoder decoder([&order](TraceExchange&& exchange) { order.push_back(exchange.line); });
    for (size_t i = 0; i < records.size(); ++i) {
        decoder.Push(records[i]);
        if (records[i].line == 4) {
            EXPECT_TRUE(order.empty()) << "b's first, closed, waits for a's, which began before it";
        }
    }
    EXPECT_EQ(order, (std::vector<size_t>{1, 2})) << "both given out once a's has closed";
    decoder.Finish();
    EXPECT_EQ(order, (std::vector<size_t>{1, 2, 4, 6}));
    EXPECT_EQ(decoder.Summary().exchanges, 4U);
    // Polls count as reads too: seven records, three of them polls.
    EXPECT_EQ(decoder.Summary().reads, records.size());
    EXPECT_EQ(decoder.Summary().polls, 3U);

    std::vector<TraceExchange> long_;
    TraceDecoder bounded(
        [&long_](TraceExchange&& exchange) { long_.push_back(std::move(exchange)); });
    // With no poll in between, every read stays in the same exchange, which ends up ten over the
    // limit.
    for (size_t i = 0; i < kMostExchangeReads + 10; ++i) {
        bounded.Push(Read("/dev/a", i + 1, 0x43));
    }
    bounded.Finish();
    ASSERT_EQ(long_.size(), 1U);
    EXPECT_EQ(long_[0].lbas.size(), kMostExchangeReads);
    EXPECT_EQ(long_[0].unkeptReads, 10U);
    EXPECT_NE(DescribeExchange(long_[0]).find("and 10 more reads"), std::string::npos);
    // The summary also counts the ten reads that the exchange did not keep.
    EXPECT_EQ(bounded.Summary().reads, kMostExchangeReads + 10);
}

} // namespace
} // namespace vtx
