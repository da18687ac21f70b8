// Whether a process runs under the journal: only when $JOURNAL_STREAM names its standard error.
#include "update/journal.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <sys/stat.h>

namespace vtx {
namespace {

// Sets JOURNAL_STREAM for the test and puts back what was there however it ends.
class StreamVariable {
  public:
    StreamVariable() {
        if (const char* now = std::getenv("JOURNAL_STREAM")) {
            before_ = now;
        }
    }
    ~StreamVariable() {
        if (before_) {
            ::setenv("JOURNAL_STREAM", before_->c_str(), 1);
        } else {
            ::unsetenv("JOURNAL_STREAM");
        }
    }
    StreamVariable(const StreamVariable&) = delete;
    StreamVariable& operator=(const StreamVariable&) = delete;

  private:
    std::optional<std::string> before_;
};

TEST(Journal, OnlyAStreamThatIsStandardErrorIsTheJournal) {
    const StreamVariable restore;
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
