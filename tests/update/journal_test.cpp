// Whether a process runs under the journal: only when $JOURNAL_STREAM names its standard error.
#include "update/journal.hpp"

#include "support/environment_variable.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace vtx {
namespace {

TEST(Journal, OnlyAStreamThatIsStandardErrorIsTheJournal) {
    const test::EnvironmentVariable restore("JOURNAL_STREAM");
    struct stat info {};
    ASSERT_EQ(::fstat(2, &info), 0);
    const std::string mine = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(UnderJournal()) << "no stream";
    ::setenv("JOURNAL_STREAM", (std::to_string(info.st_dev) + ":1").c_str(), 1);
    EXPECT_FALSE(UnderJournal()) << "another stream (a child of a service whose stderr moved)";
    ::setenv("JOURNAL_STREAM", "nonsense", 1);
    EXPECT_FALSE(UnderJournal());
    ::setenv("JOURNAL_STREAM", mine.c_str(), 1);
    EXPECT_TRUE(UnderJournal());
    // Outside the journal an end is sent nowhere and is no error.
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_TRUE(JournalBridgeEnd({.node = "/dev/sdb", .result = "success"}).has_value());
}

} // namespace
} // namespace vtx
