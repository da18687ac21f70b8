// The outcome of an update as data and as words: tokens, exit codes, and the sentences both
// shells show.
#include "cli/words.hpp"
#include "update/outcome.hpp"

#include <gtest/gtest.h>

namespace vtx {
namespace {

// The table ties four mappings together, so a new outcome needs its token, exit code and mixed
// flag decided in one place. Exit code and mixed flag are separate questions: Unverified exits
// with 0 and still counts as mixed.
TEST(Outcome, TokensExitCodesAndMixedFlash) {
    struct Case {
        Outcome outcome;
        const char* token;
        int exitCode;
        bool mixed;
    };
    const Case cases[] = {
        {Outcome::Success, "success", 0, false},
        {Outcome::Unchanged, "unchanged", 0, false},
        {Outcome::FailedUnchanged, "failed-unchanged", 1, false},
        {Outcome::FailedChanged, "failed", 2, true},
        {Outcome::Interrupted, "interrupted", 2, true},
        // Written, never read back: what was asked was done, and later runs warn until a run
        // that reads the flash finds it whole.
        {Outcome::Unverified, "unverified", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        EXPECT_EQ(OutcomeToken(c.outcome), c.token);
        EXPECT_EQ(OutcomeFromToken(c.token), c.outcome);
        EXPECT_EQ(OutcomeExitCode(c.outcome), c.exitCode);
        EXPECT_EQ(LeavesFlashMixed(c.outcome), c.mixed);
    }
    // Tokens match exactly, capitals included. The empty string, which a record holds until its
    // update ends, gives no outcome.
    EXPECT_FALSE(OutcomeFromToken("").has_value());
    EXPECT_FALSE(OutcomeFromToken("Success").has_value());
}

// One report is changed step by step, and each check relies on the fields left by the steps before
// it, so the order of the blocks matters.
TEST(Outcome, WordsForEachEnd) {
    UpdateReport report;
    report.device = "/dev/sdb";
    report.image = "/tmp/new.bin";
    report.versionBefore = "010000000001";
    // Each entry is the start of a sector of 0x1000 bytes. The three adjoin, so the words join
    // them into one range with an inclusive end: 0x2000 + 0x1000 - 1 = 0x2FFF.
    report.completed = {0x0, 0x1000, 0x2000};
    report.brokenSector = 0x3000;
    // There is a gap at 0x5000, so these two sectors cannot be joined and are listed one by one.
    report.untouched = {0x4000, 0x6000};
    report.backup = "/tmp/backup.bin";
    report.restoreBackup = "/tmp/backup.bin";
    report.message = "erasing the sector at 0x3000 failed three times (status 0xE0, ...)";

    report.outcome = Outcome::FailedChanged;
    EXPECT_EQ(cli::Headline(report), "/dev/sdb: the update FAILED: " + report.message);
    EXPECT_EQ(cli::FlashState(report),
              "State of the flash: 0x0-0x2FFF hold the new image; 0x3000-0x3FFF is erased or "
              "partly written; 0x4000, 0x6000 still hold the old firmware.");
    EXPECT_NE(cli::NextStepWords(report).find("vtxflash restore /dev/sdb /tmp/backup.bin"),
              std::string::npos);
    // The space, the semicolon and the $(...) would each change the meaning of a pasted command if
    // the path stood there unquoted.
    report.device = "/tmp/my disk;$(reboot)";
    EXPECT_NE(cli::NextStepWords(report).find("vtxflash restore '/tmp/my disk;$(reboot)' "),
              std::string::npos)
        << "paths in advice are quoted for the shell: " << cli::NextStepWords(report);
    report.device = "/dev/sdb";
    // Written without read-back: what was written is never said to hold the image.
    report.verified = false;
    EXPECT_EQ(cli::FlashState(report),
              "State of the flash: 0x0-0x2FFF were written, not read back; 0x3000-0x3FFF is "
              "erased or partly written; 0x4000, 0x6000 still hold the old firmware.");
    report.verified = true;
    // The advised command has to repeat --large, because the update being finished was one of the
    // large region.
    report.large = true;
    // Only restoreBackup is cleared while backup keeps its path: the advice to restore hangs on
    // the former.
    report.restoreBackup.clear();
    EXPECT_NE(cli::NextStepWords(report).find("vtxflash update /dev/sdb /tmp/new.bin --large"),
              std::string::npos)
        << "without a backup, finishing is the only advice";

    report.outcome = Outcome::Success;
    // What the failed run left behind is cleared, but completed stays, and its three entries are
    // the "3 sectors" of the headline.
    report.brokenSector.reset();
    report.untouched.clear();
    report.versionAfter = "020000000002";
    // The numbers agree with each other: 3 sectors of 4096 bytes in 96 chunks make 128 bytes a
    // chunk, and each chunk is written once and read once.
    report.counts = {.reads = 96, .erases = 3, .writes = 96};
    EXPECT_EQ(cli::Headline(report),
              "Updated /dev/sdb from version 010000000001 to 020000000002: 3 sectors written and "
              "verified (3 erases, 96 chunk writes, 96 chunk reads).");
    EXPECT_EQ(cli::FlashState(report), "") << "a finished update leaves nothing to state";
    EXPECT_EQ(cli::NextStepWords(report), "");
    // The registers still tell the old version: the headline says it may take a reset.
    report.versionRead = report.versionBefore;
    report.versionAfter = report.versionBefore;
    EXPECT_NE(
        cli::Headline(report).find("to 010000000001: 3 sectors written and verified (3 erases, "
                                   "96 chunk writes, 96 chunk reads). The bridge still reports "
                                   "the version it had: the new firmware may show only after "
                                   "a reset or a power cycle."),
        std::string::npos)
        << cli::Headline(report);
    report.versionAfter = "020000000002";
    report.outcome = Outcome::Unverified;
    report.verified = false;
    EXPECT_EQ(cli::Headline(report),
              "Updated /dev/sdb from version 010000000001 to 020000000002: 3 sectors written, not "
              "verified (3 erases, 96 chunk writes, 96 chunk reads).");
    // With no broken and no untouched sectors left in the report, the sentence shrinks to the one
    // range that was written.
    EXPECT_EQ(cli::FlashState(report),
              "State of the flash: 0x0-0x2FFF were written, not read back.")
        << "a run that did not read back says so after its headline";
    EXPECT_NE(cli::NextStepWords(report).find("run the same update again"), std::string::npos)
        << cli::NextStepWords(report);
    // For the plain writer the headline leaves out the sector and chunk counts, although the
    // report still carries them, and without an earlier version it names just the new one.
    report.plainWriter = true;
    report.versionBefore.clear();
    EXPECT_EQ(cli::Headline(report),
              "Updated /dev/sdb with the plain writer, not verified; firmware "
              "version 020000000002.");
}

} // namespace
} // namespace vtx
