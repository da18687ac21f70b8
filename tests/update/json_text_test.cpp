// Names are bytes: JSON of them never throws, and the exact bytes come back from a stored record.
#include "update/json_text.hpp"

#include <gtest/gtest.h>

namespace vtx {
namespace {

TEST(JsonText, StrayBytesAreEscapedAndTheExactBytesKeptBeside) {
    struct Case {
        const char* what;
        std::string bytes;
        // Drives two checks: what IsUtf8 says, and whether a member with the _hex suffix is
        // written beside the text.
        bool utf8;
        std::string text; // what the member holds in the written JSON
    };
    // The overlong pair would decode to a slash, the surrogate to U+D800, and e2 82 is the start
    // of a three-byte sequence. In the backslash row the name's own backslash is doubled, so its
    // \x cannot be taken for the escape of the stray byte after it.
    const std::vector<Case> cases{
        {"ASCII", "/tmp/a b.bin", true, "/tmp/a b.bin"},
        {"two, three and four byte sequences", "/tmp/\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true,
         "/tmp/\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"a Latin-1 byte", "/tmp/caf\xe9.bin", false, "/tmp/caf\\xe9.bin"},
        {"an overlong slash", "/tmp/\xc0\xaf", false, "/tmp/\\xc0\\xaf"},
        {"an encoded surrogate", "\xed\xa0\x80", false, "\\xed\\xa0\\x80"},
        {"a sequence cut short at the end", "a\xe2\x82", false, "a\\xe2\\x82"},
        {"a backslash beside a stray byte", "a\\x\xff", false, "a\\\\x\\xff"},
        {"a continuation byte alone", "\x80", false, "\\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(IsUtf8(c.bytes), c.utf8);
        const nlohmann::json object{{"backup", c.bytes}, {"list", {c.bytes}}, {"n", 7}};
        std::string dumped;
        // The library's own dump throws on invalid UTF-8 by default, which is what DumpJson has to
        // avoid.
        ASSERT_NO_THROW(dumped = DumpJson(object, 2));
        const auto parsed = nlohmann::json::parse(dumped);
        EXPECT_EQ(parsed["backup"], c.text);
        EXPECT_EQ(parsed["list"][0], c.text);
        EXPECT_EQ(parsed["n"], 7);
        EXPECT_EQ(parsed.contains("backup_hex"), !c.utf8);
        EXPECT_EQ(BytesMember(parsed, "backup"), c.bytes) << "the exact bytes come back";
    }
}

TEST(JsonText, AMemberIsReadFromItsHexOnlyWhenThatIsWellFormed) {
    // 7a7a decodes to zz and wins over x; 7g is no hex, so y stands; the number 5 is no string and
    // reads as empty; d has only its hex, and 41 is A.
    const auto parsed = nlohmann::json::parse(
        R"({"a": "x", "a_hex": "7a7a", "b": "y", "b_hex": "7g", "c": 5, "d_hex": "41"})");
    EXPECT_EQ(BytesMember(parsed, "a"), "zz");
    EXPECT_EQ(BytesMember(parsed, "b"), "y");
    EXPECT_EQ(BytesMember(parsed, "c"), "");
    EXPECT_EQ(BytesMember(parsed, "d"), "A");
    EXPECT_EQ(BytesMember(parsed, "missing"), "");
    // A value that is not an object at all also reads as empty instead of throwing.
    EXPECT_EQ(BytesMember(nlohmann::json::array(), "a"), "");
}

} // namespace
} // namespace vtx
