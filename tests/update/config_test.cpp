// The configuration file: what it sets, every way it can be wrong (each named with its file and
// line), and the images it lets a machine write.
#include "support/temp_dir.hpp"
#include "update/config.hpp"
#include "update/digest.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace vtx {
namespace {

// Both are 64 hexadecimal digits, the length a SHA-256 has as text, so they pass as digests
// without belonging to an image used here.
const std::string kSome(64, 'a');
const std::string kOther(64, 'b');

// Each text goes through LoadConfig from a real file, and a refusal must carry the path, the line
// number and the reason. Three further files then check the values that were read, the stations,
// and what a missing file or an open mode leads to.
TEST(Config, ReadsWhatItSetsAndNamesTheLineOfWhatItCannot) {
    test::TempDir dir;
    struct Case {
        const char* what;
        std::string text;
        const char* says; // "" for a file that reads
    };
    const Case cases[] = {
        {"every key, comments and blank lines",
         "# a comment\n\n[update]\n; another\nallowed-images = " + kSome + "  " +
             std::string(64, 'A') + "\nblocked-images=" + kOther +
             "\nanswer-wait = 250\n"
             "answer-margin = 0\n",
         ""},
        {"nothing but comments", "# all defaults\n#allowed-images =\n", ""},
        {"an unknown key", "[update]\nallowed-image = " + kSome + "\n", "line 2: unknown key"},
        {"a digest too short", "[update]\n\nallowed-images = abc\n", "line 3: allowed-images"},
        {"a digest that is not hexadecimal", "[update]\nblocked-images = " + std::string(64, 'g'),
         "line 2: blocked-images"},
        {"a wait that is no number", "[update]\nanswer-wait = soon\n", "line 2: answer-wait"},
        {"a wait out of bounds", "[update]\nanswer-wait = 9999999\n", "line 2: answer-wait"},
        {"a section twice", "[update]\n[update]\n", "line 2: section [update] again"},
        {"a key twice", "[update]\nanswer-wait = 1\nanswer-wait = 2\n", "line 3: 'answer-wait'"},
        {"a key before any section", "answer-wait = 1\n", "line 1: 'answer-wait' before"},
        {"an unknown section", "[stations]\n", "line 1: unknown section"},
        {"how long records are kept", "[history]\nkeep-days = 30\n", ""},
        {"records kept no day", "[history]\nkeep-days = 0\n", "line 2: keep-days"},
        {"an unknown key of the history", "[history]\nkeep = 3\n", "line 2: unknown key"},
        {"a station",
         "[station line1]\nports = /dev/loop7 pci-*-usb-0:3*\nimage = /srv/fw.bin\n"
         "report = /srv/line1.csv\nattached = update\n",
         ""},
        {"a station's unknown key", "[station line1]\nport = /dev/sdb\n", "line 2: unknown key"},
        {"a station's attached neither", "[station line1]\nattached = maybe\n",
         "line 2: attached: 'update' or 'skip'"},
        {"a station's name with a space", "[station line 1]\n", "line 1: a station's name"},
        {"a line that is neither", "[update]\nallowed-images\n", "line 2: not a section"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One path serves all cases, so each write must truncate the text before it. The stream is
        // a temporary, closed at the end of its statement, so the whole text is on disk before
        // LoadConfig reads it.
        const std::string path = dir.Path("vtxflash.conf");
        std::ofstream(path, std::ios::trunc) << c.text;
        ::chmod(path.c_str(), 0644);
        const auto config = LoadConfig(path, true);
        if (*c.says == '\0') {
            ASSERT_TRUE(config.has_value()) << config.error().message;
            continue;
        }
        ASSERT_FALSE(config.has_value());
        EXPECT_NE(config.error().message.find(path + ", " + c.says), std::string::npos)
            << config.error().message;
        EXPECT_EQ(config.error().kind, ErrorKind::Usage);
    }
    const std::string path = dir.Path("full.conf");
    // This relies on the first case being the one that sets every key of [update]; a case put in
    // front of it would break the values expected below.
    std::ofstream(path) << cases[0].text;
    ::chmod(path.c_str(), 0644);
    const auto full = LoadConfig(path, true).value();
    // The second digest was written as 64 capital A's and comes back equal to kSome, so the list
    // holds the same digest twice: a repeated entry is kept, not merged.
    EXPECT_EQ(full.images.allowed, (std::vector<std::string>{kSome, kSome}))
        << "digests are kept in lowercase";
    EXPECT_EQ(full.images.blocked, std::vector<std::string>{kOther});
    EXPECT_EQ(full.answerWaitMs, 250U);
    EXPECT_EQ(full.answerMargin, 0U);
    // Only line1 gives the attached key, so the two stations show a set value and the default side
    // by side. The empty [update] section before them is accepted.
    const std::string stationPath = dir.Path("station.conf");
    std::ofstream(stationPath)
        << "[update]\n[station line1]\nports = /dev/loop7 pci-*\nimage = /srv/fw.bin\n"
           "attached = update\n[station line2]\nimage = /srv/old.bin\n";
    ::chmod(stationPath.c_str(), 0644);
    const auto stations = LoadConfig(stationPath, true).value().stations;
    ASSERT_EQ(stations.size(), 2U);
    // Ports are split at the space, and the pattern stays as it was written.
    EXPECT_EQ(stations.at("line1").ports, (std::vector<std::string>{"/dev/loop7", "pci-*"}));
    EXPECT_EQ(stations.at("line1").image, "/srv/fw.bin");
    EXPECT_TRUE(stations.at("line1").updateAttached);
    EXPECT_FALSE(stations.at("line2").updateAttached) << "attached = skip is the default";

    // No file at the machine's path is no configuration; a file the user named must be there.
    EXPECT_TRUE(LoadConfig(dir.Path("none.conf"), false).value().path.empty());
    EXPECT_FALSE(LoadConfig(dir.Path("none.conf"), true).has_value());
    // One that others may write is not used.
    ::chmod(path.c_str(), 0666);
    // This file loaded above with mode 0644 and its text has not changed, so the mode alone causes
    // the refusal.
    const auto writable = LoadConfig(path, true);
    ASSERT_FALSE(writable.has_value());
    EXPECT_NE(writable.error().message.find("mode 0666"), std::string::npos)
        << writable.error().message;
}

// The policy is checked against the digest of the image's bytes, and a refusal must name the
// image, its digest and the list that decided.
TEST(Config, OnlyTheImagesItAllowsAndNoneItBlocks) {
    const std::vector<uint8_t> image(4096, 0x5A);
    const std::string digest = Sha256Text(image);
    struct Case {
        const char* what;
        ImagePolicy policy;
        const char* says; // "" when it may be written
    };
    // An empty allowed list permits any image that is not blocked, and an image on both lists is
    // refused as blocked. In the allowed case the digest stands second, so a match on the first
    // entry alone would not do.
    const Case cases[] = {
        {"no lists", {}, ""},
        {"allowed", {.allowed = {kSome, digest}, .blocked = {}, .source = "f"}, ""},
        {"not among the allowed",
         {.allowed = {kSome}, .blocked = {}, .source = "f"},
         "is not one this machine may write (allowed-images in f)"},
        {"blocked",
         {.allowed = {}, .blocked = {digest}, .source = "f"},
         "is blocked on this machine (blocked-images in f)"},
        {"allowed and blocked",
         {.allowed = {digest}, .blocked = {digest}, .source = "f"},
         "is blocked"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The name only has to appear in the message: no fw.bin is created, and the bytes are
        // handed over directly.
        const auto allowed = CheckImageAllowed(c.policy, "fw.bin", image);
        if (*c.says == '\0') {
            EXPECT_TRUE(allowed.has_value()) << allowed.error().message;
            continue;
        }
        ASSERT_FALSE(allowed.has_value());
        EXPECT_NE(allowed.error().message.find("fw.bin (SHA-256 " + digest + ")"),
                  std::string::npos)
            << allowed.error().message;
        EXPECT_NE(allowed.error().message.find(c.says), std::string::npos)
            << allowed.error().message;
    }
}

} // namespace
} // namespace vtx
