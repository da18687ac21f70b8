// --trace, trace show and the strict replay, through the real binaries.
#include "emulator_process.hpp"
#include "workspace.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <tuple>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vtx {
namespace {

using test::EmulatorProcess;
using test::Workspace;

// Reads the whole file into memory, one entry per line without its newline. A file that can't be
// opened gives an empty list and no error, so a missing trace shows up as zero lines in the
// caller's checks.
std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Replaces the file's content and ends each entry with a newline, the last one too. With Lines it
// forms a round trip: a trace can be read, changed in memory and written back with the other lines
// untouched.
void WriteLines(const std::string& path, const std::vector<std::string>& lines) {
    std::ofstream out(path, std::ios::trunc);
    for (const auto& line : lines) {
        out << line << "\n";
    }
}

// The reads a trace holds: its R, F and A records.
size_t Reads(const std::string& path) {
    size_t reads = 0;
    for (const auto& line : Lines(path)) {
        // The record's letter stands alone between the first two spaces: in a line ending in " R 1
        // a7" it is the R. The size test comes first because the letter and the space after it are
        // read by index; "vtxtrace 1" has its space at 8 and a length of 10, so it fails that test
        // and is not counted.
        const auto first = line.find(' ');
        if (first != std::string::npos && line.size() > first + 2 &&
            std::string("RFA").find(line[first + 1]) != std::string::npos &&
            line[first + 2] == ' ') {
            ++reads;
        }
    }
    return reads;
}

// VTX_GOLDEN_DIR is a macro, so the directory is fixed when the tests are compiled and does not
// depend on where they are run from.
std::string Golden(const std::string& name) {
    return std::string(VTX_GOLDEN_DIR) + "/" + name;
}

// Works on a stored trace, so no emulator is started and the expected chunks, sectors and statuses
// are the same on every run. The text is checked first, then the JSON of the same trace, whose
// totals are held against a count made straight from the file.
TEST(Trace, ShowDecodesEachCommandItsEraseAndItsResends) {
    Workspace work;
    const auto shown = work.Vtxflash({"trace", "show", Golden("update-cut.trace")});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    // Expected lines, each by the parts it must hold, in the order they come.
    const std::vector<std::vector<std::string>> expected{
        {"Identify", "polls 1", "answer 0x00"},
        {"GetRegister register 0xFF1", "answer 0x20"},
        {"ReadFlashRom read chunk 0x0-0x7F", "128 bytes"},
        {"EraseFlashRomSector erase sector 0x0-0xFFF", "answer 0x20"},
        {"WriteFlashRom write chunk 0x0-0x7F", "answer 0x20"},
        {"EraseFlashRomSector erase sector 0x5000-0x5FFF", "answer 0xE0"},
        {"EraseFlashRomSector erase sector 0x5000-0x5FFF", "<resend: try 2 after status 0xE0>"},
        {"EraseFlashRomSector erase sector 0x5000-0x5FFF", "<resend: try 3 after status 0xE0>"},
        {"commands in", "2 resends", "0 answer waits run out"},
    };
    // One stream serves all the expected entries and is never rewound. That is what checks the
    // order: a line used for one entry is gone for the next, so the three erases of sector 0x5000
    // need three lines of their own.
    std::istringstream lines(shown.out);
    std::string line;
    for (const auto& parts : expected) {
        bool found = false;
        // The test of found comes before getline, so a match stops the reading at once and the
        // next entry starts on the line after it. An entry that matches nothing uses up the
        // stream, and those after it then fail as well; the first failure reported is the one to
        // look at.
        while (!found && std::getline(lines, line)) {
            found = std::ranges::all_of(parts, [&](const std::string& part) {
                return line.find(part) != std::string::npos;
            });
        }
        EXPECT_TRUE(found) << "no line with " << parts.front() << " ... in order:\n" << shown.out;
    }

    const auto json = work.Vtxflash({"trace", "show", Golden("update-cut.trace"), "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    // With exceptions turned off, output that is not JSON gives a discarded value, which is no
    // object. The assertion after it then prints the raw output instead of the test ending in a
    // parse exception.
    const auto parsed = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << json.out;
    size_t lbas = 0;
    size_t refused = 0;
    for (const auto& exchange : parsed["exchanges"]) {
        lbas += exchange["lbas"].size();
        // The command is asked for with a default and tested first, as the exchange is const and
        // operator[] on a const object must not be given a key that is absent. The answer is
        // looked up only once the command is known to be an erase.
        if (exchange.value("command", "") == "EraseFlashRomSector" &&
            exchange["answer"].value("status", 0) == 0xE0) {
            ++refused;
            EXPECT_EQ(exchange["what"], "erase sector 0x5000-0x5FFF");
        }
    }
    // The left side adds up the reads of the exchanges, the right side counts records in the file
    // without the tool's help. A read left out makes the sum too small, and one given to two
    // exchanges makes it too large.
    EXPECT_EQ(lbas, Reads(Golden("update-cut.trace"))) << "every read belongs to one exchange";
    EXPECT_EQ(parsed["summary"]["reads"], lbas);
    // The first try and its two resends, which agrees with the "2 resends" of the text's summary.
    EXPECT_EQ(refused, 3U);
}

// A trace read for a failure: it opens with the run's header (tool, command line, start) and
// ends with the run's outcome; --only keeps the failures, the flash's commands, or the commands;
// a command's data answer is worded as its data, not as a failure.
TEST(Trace, ShowOpensWithTheHeaderEndsWithTheOutcomeAndFilters) {
    Workspace work;
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    const auto trace = work.Path("version.trace").string();
    // The trace is recorded here, not taken from the golden directory, because the checks below
    // need a run that has a header and an outcome.
    ASSERT_EQ(work.Vtxflash({"--trace", trace, "version", emulator.Disk()}).exitCode, 0);
    const auto shown = work.Vtxflash({"trace", "show", trace});
    ASSERT_EQ(shown.exitCode, 0) << shown.err;
    std::istringstream lines(shown.out);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) {
        all.push_back(line);
    }
    // This has to stop the test when it fails: the lines below index the first three entries and
    // the last one.
    ASSERT_GE(all.size(), 5U) << shown.out;
    EXPECT_TRUE(all[0].starts_with("# vtxflash ")) << all[0];
    EXPECT_TRUE(all[1].starts_with("# command: vtxflash --trace")) << all[1];
    EXPECT_TRUE(all[2].starts_with("# started: 20")) << all[2];
    EXPECT_TRUE(all.back().starts_with("outcome: exit 0 at 20")) << all.back();
    EXPECT_NE(shown.out.find("GetRegister register 0xFF1"), std::string::npos);
    EXPECT_NE(shown.out.find("answer 0x20 (the command's data), 1 bytes"), std::string::npos)
        << shown.out;
    EXPECT_EQ(shown.out.find("the bridge reported status 0x20"), std::string::npos) << shown.out;

    const auto old = work.Vtxflash({"trace", "show", Golden("update-cut.trace")});
    EXPECT_NE(old.out.find("outcome: not recorded"), std::string::npos) << "a trace of before";
    // The two lists are applied differently: a line passes when it holds at least one entry of
    // kept, but it must hold none of dropped. An empty dropped list adds no check.
    struct Case {
        const char* only;
        std::vector<std::string> kept;    // each kept exchange holds one of these
        std::vector<std::string> dropped; // and none holds these
    };
    const Case cases[] = {
        {"failures", {"answer 0xE0"}, {"Identify", "GetRegister", "WriteFlashRom"}},
        {"flash",
         {"ReadFlashRom", "EraseFlashRomSector", "WriteFlashRom"},
         {"Identify", "GetRegister"}},
        {"commands",
         {"Identify", "GetRegister", "ReadFlashRom", "EraseFlashRomSector", "WriteFlashRom"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.only);
        const auto only =
            work.Vtxflash({"trace", "show", Golden("update-cut.trace"), "--only", c.only});
        ASSERT_EQ(only.exitCode, 0) << only.err;
        std::istringstream kept(only.out);
        size_t exchanges = 0;
        for (std::string line; std::getline(kept, line);) {
            // The time column tells an exchange's line from the rest of the output. Filtering
            // leaves the other lines in place, so they must be passed over before the kept list is
            // applied.
            if (line.find(" ms  ") == std::string::npos) {
                continue; // the header, the summary, the outcome
            }
            ++exchanges;
            EXPECT_TRUE(std::ranges::any_of(c.kept, [&](const auto& k) {
                return line.find(k) != std::string::npos;
            })) << line;
            for (const auto& d : c.dropped) {
                EXPECT_EQ(line.find(d), std::string::npos) << line;
            }
        }
        // Without this count a filter that dropped everything would pass, since the checks inside
        // the loop would never run.
        EXPECT_GT(exchanges, 0U);
    }
    // This run's header and outcome must survive the filter even though no exchange does: --only
    // narrows the exchanges, not what is said about the run.
    const auto json = work.Vtxflash({"trace", "show", trace, "--json", "--only", "flash"});
    const auto parsed = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(parsed.is_object()) << json.out;
    EXPECT_TRUE(parsed["outcome"].get<std::string>().starts_with("exit 0")) << json.out;
    EXPECT_EQ(parsed["header"].size(), 3U);
    EXPECT_TRUE(parsed["exchanges"].empty()) << "a version read has no flash command";

    // In JSON alike: the data answer's meaning, and the command marks carry the cascade that
    // the packet carries.
    const auto whole = nlohmann::json::parse(work.Vtxflash({"trace", "show", trace, "--json"}).out,
                                             nullptr, false);
    ASSERT_TRUE(whole.is_object());
    // Both counters show that the checks inside the loops really ran. An output without
    // GetRegister answers or command marks would otherwise pass unnoticed.
    size_t data = 0;
    size_t marks = 0;
    for (const auto& exchange : whole["exchanges"]) {
        if (exchange.value("command", "") == "GetRegister" &&
            exchange["answer"].value("status", 0) == 0x20) {
            EXPECT_EQ(exchange["answer"]["meaning"], "the command's data") << exchange;
            ++data;
        }
        for (const auto& mark : exchange["marks"]) {
            if (mark["kind"] == "command") {
                const auto cascade = exchange["cascade"];
                char carried[16];
                // Rebuilds the mark's wording from the exchange's own two numbers, as two hex
                // digits each: 10 and 1 give "cascade 0a 01". That is 13 characters and the
                // terminating zero, which fits the 16 bytes. The get calls are needed because a
                // JSON value can't be passed to a printf-style function.
                std::snprintf(carried, sizeof carried, "cascade %02x %02x",
                              cascade[0].get<unsigned>(), cascade[1].get<unsigned>());
                EXPECT_NE(mark["text"].get<std::string>().find(carried), std::string::npos)
                    << mark << " in " << exchange;
                ++marks;
            }
        }
    }
    EXPECT_GT(data, 0U);
    EXPECT_GT(marks, 0U);
}

// What a trace run gives, and its replay with the same binary and arguments.
struct Replayed {
    test::ProcessResult host;
    test::ProcessResult server;
};

Replayed Replay(const std::string& trace, const std::vector<std::string>& args) {
    Workspace fresh; // the recording began with an empty history too
    EmulatorProcess replay({.replay = trace});
    // An EXPECT, since the ASSERT macros return without a value and can't be used in a function
    // that returns a result.
    EXPECT_TRUE(replay.Ready());
    std::vector<std::string> expanded;
    for (const auto& arg : args) {
        // The replaying emulator may get another disk name than the recording had, so callers
        // write {DISK} and the name is filled in once the emulator is up. Only an argument that is
        // exactly {DISK} is replaced, not one that contains it.
        expanded.push_back(arg == "{DISK}" ? replay.Disk() : arg);
    }
    Replayed result;
    result.host = fresh.Vtxflash(expanded);
    // The server is stopped after the host has ended, so its exit code and output cover the whole
    // run.
    result.server = replay.Stop();
    return result;
}

// Records a successful update, replays it with the same arguments, then replays it three times
// with one thing different. The disk name and the output are kept outside the inner block because
// the recording emulator is gone by the time the replays start.
TEST(Trace, AnUpdateRecordedAndReplayedEndsAlikeAndAnythingElseNeverSucceeds) {
    Workspace work;
    const auto image = work.Image("0e0000000021");
    const auto trace = work.Path("update.trace").string();
    std::string recordedOut;
    std::string disk;
    {
        EmulatorProcess bridge({});
        ASSERT_TRUE(bridge.Ready());
        disk = bridge.Disk();
        const auto recorded =
            work.Vtxflash({"--trace", trace, "update", bridge.Disk(), image, "--yes"});
        ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
        recordedOut = recorded.out;
        // A trace is made new, never over a file or through a link.
        EXPECT_EQ(work.Vtxflash({"--trace", trace, "version", bridge.Disk()}).exitCode, 4);
        // Masking with perms::all leaves the nine permission bits, which must come to exactly
        // 0600: no access for the group or for others.
        EXPECT_EQ(std::filesystem::status(trace).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    const auto same = Replay(trace, {"update", "{DISK}", image, "--yes"});
    EXPECT_EQ(same.host.exitCode, 0) << same.host.err;
    EXPECT_EQ(same.server.exitCode, 0) << same.server.out;
    std::string out = same.host.out;
    // "Updated " is 8 characters long, so the name starts at index 8 and runs to the next space.
    // In "Updated /dev/sdc from" that space is at 16, and 16 - 8 gives the 8 characters of the
    // name. Putting the recorded name in its place lets the two outputs be compared whole.
    const std::string replayedDisk = out.substr(8, out.find(' ', 8) - 8); // "Updated DISK from"
    out.replace(8, replayedDisk.size(), disk);
    EXPECT_EQ(out, recordedOut) << "the same output, the versions before and after included";

    // Another image, one byte of the trace changed, the trace cut short: never a success, and
    // the server names where the host went elsewhere.
    auto lines = Lines(trace);
    const auto changed = work.Path("changed.trace").string();
    for (auto& line : lines) {
        // Only the first such record is changed, from a7 to a8, and the break leaves later ones
        // alone. The host still reads a7, which is the pair of values looked for in the server's
        // report below. Were no record to match, the copy would equal the trace, its replay would
        // succeed and the checks below would fail.
        if (line.ends_with(" R 1 a7")) {
            line.back() = '8'; // the third word of the first packet's header
            break;
        }
    }
    WriteLines(changed, lines);
    const auto cut = work.Path("cut.trace").string();
    // Read again from the file, because the list in memory holds the changed record by now. The
    // cut trace must differ from the recording in its length alone.
    lines = Lines(trace);
    lines.resize(lines.size() / 2);
    WriteLines(cut, lines);
    // One difference for each entry: the image, a byte, or the length. The first entry uses the
    // untouched trace, so its failure can come only from the other image.
    const std::vector<std::pair<std::string, std::vector<std::string>>> others{
        {trace, {"update", "{DISK}", work.Image("0e0000000022"), "--yes"}},
        {changed, {"update", "{DISK}", image, "--yes"}},
        {cut, {"update", "{DISK}", image, "--yes"}},
    };
    for (const auto& [file, args] : others) {
        SCOPED_TRACE(file + " " + args[2]);
        const auto other = Replay(file, args);
        EXPECT_NE(other.host.exitCode, 0) << other.host.out;
        EXPECT_EQ(other.server.exitCode, 1) << other.server.out;
        EXPECT_NE(other.server.out.find("replay FAILED: the host read LBA"), std::string::npos)
            << other.server.out;
        // The place of the mismatch is known beforehand for the changed byte alone; the other two
        // entries are held to the general message.
        if (file == changed) {
            // The LBA that differs is named with its neighbours, never hidden in a "...".
            EXPECT_NE(other.server.out.find("at read 3 of the exchange:\n    trace: 43 71 [a8] df"),
                      std::string::npos)
                << other.server.out;
            EXPECT_NE(other.server.out.find("    host:  43 71 [a7] df"), std::string::npos)
                << other.server.out;
        }
    }
}

} // namespace
} // namespace vtx

namespace vtx {
namespace {

// The files of a bundle, as tar lists them.
std::vector<std::string> Listed(const std::string& bundle) {
    // Names come in the order of the archive, so a caller that compares lists has to sort them.
    // The exit code is not looked at: an archive tar can't read gives a list that is empty or
    // short.
    const auto listed = test::RunProgram({"/bin/tar", "tzf", bundle});
    std::vector<std::string> names;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        names.push_back(line);
    }
    return names;
}

// Reading a trace is bounded: what is not a regular file is refused at once (a FIFO would wait
// for ever, /dev/zero never ends), and so is a file whose first line is no trace's or whose line
// never ends (a sparse 1 GiB file), without reading it all.
TEST(Trace, WhatIsNoTraceIsRefusedAtOnce) {
    Workspace work;
    const auto fifo = work.Path("fifo.trace").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto sparse = work.Path("sparse.trace").string();
    std::ofstream(sparse).close();
    // Resizing the empty file gives it a length of 1073741824 bytes without writing them. They
    // read as zeros with no newline among them, so a reader that waits for the end of the first
    // line would go through the whole file.
    std::filesystem::resize_file(sparse, 1ULL << 30U);
    const auto endless = work.Path("endless.trace").string();
    // The first line is a proper version line, so this file gets past that check and the limit on
    // a line's length has to refuse it, here at 1048576 characters. The stream is a temporary and
    // closes at the end of the statement, so the content is on disk before the tool runs.
    std::ofstream(endless) << "vtxtrace 1\n" << std::string(1U << 20U, 'x') << "\n";
    for (const auto& [what, file, says] :
         {std::tuple{"a FIFO", fifo, "not a regular file"},
          std::tuple{"/dev/zero", std::string("/dev/zero"), "not a regular file"},
          std::tuple{"a sparse 1 GiB file", sparse, "the first line is not"},
          std::tuple{"a line that never ends", endless, "a line longer than"}}) {
        SCOPED_TRACE(what);
        // A steady clock, so that a change of the system's time during the run can't spoil the
        // measurement.
        const auto started = std::chrono::steady_clock::now();
        const auto shown = work.Vtxflash({"trace", "show", file});
        EXPECT_NE(shown.exitCode, 0);
        EXPECT_NE(shown.err.find(says), std::string::npos) << shown.err;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30))
            << "refused without reading it all";
    }
}

// The bundle of one bridge names that bridge alone: no other disk of the machine is listed in it
// or sent a command to make it.
TEST(Report, TheBundleHoldsItsListAndNothingElseAndIsMadeNew) {
    Workspace work;
    EmulatorProcess bridge({});
    ASSERT_TRUE(bridge.Ready());
    // The second bridge is there to be left alone. It is ready before the report is made, so a
    // report that went through all disks would come upon it.
    EmulatorProcess other({.loop = true});
    ASSERT_TRUE(other.Ready());
    const auto trace = work.Path("mine.trace").string();
    const auto log = work.Path("run.log").string();
    ASSERT_EQ(work.Vtxflash({"--trace", trace, "--log", log, "identify", bridge.Disk()}).exitCode,
              0);
    // Taken after the setup and compared after the report: a single packet sent to this bridge in
    // between would make the two counts differ.
    const auto packetsBefore = other.Status()["packets"].get<uint64_t>();
    const auto bundle = work.Path("report.tar.gz").string();
    const auto made = work.Vtxflash(
        {"report", bridge.Disk(), bundle, "--trace-file", trace, "--log-file", log, "--json"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const auto json = nlohmann::json::parse(made.out, nullptr, false);
    ASSERT_TRUE(json.is_object()) << made.out;
    auto names = Listed(bundle);
    std::vector<std::string> said = json["files"];
    // Both lists are sorted because their order doesn't matter. Comparing the sorted lists also
    // catches a name that is in one of them twice, which a search for each name would miss.
    std::ranges::sort(names);
    std::ranges::sort(said);
    EXPECT_EQ(names, said) << "no file outside the list";
    for (const char* expected :
         {"vtxflash-report/README.txt", "vtxflash-report/tool.txt", "vtxflash-report/udev.txt",
          "vtxflash-report/commands/list.txt", "vtxflash-report/commands/identify.txt",
          "vtxflash-report/traces/identify.trace", "vtxflash-report/commands/version.txt",
          "vtxflash-report/traces/version.trace", "vtxflash-report/commands/status-raid.txt",
          "vtxflash-report/commands/history.txt", "vtxflash-report/traces/given/mine.trace",
          "vtxflash-report/kernel.txt", "vtxflash-report/machine-record.json",
          "vtxflash-report/logs/run.log"}) {
        EXPECT_NE(std::ranges::find(names, expected), names.end()) << expected;
    }
    EXPECT_EQ(other.Status()["packets"].get<uint64_t>(), packetsBefore)
        << "no command to another disk";
    // With -O tar writes the member to its standard output, so its text can be searched without
    // unpacking the bundle into the workspace.
    const auto listed =
        test::RunProgram({"/bin/tar", "xzf", bundle, "-O", "vtxflash-report/commands/list.txt"});
    EXPECT_NE(listed.out.find(bridge.Disk()), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find(other.Loop()), std::string::npos) << listed.out;
    const auto tool =
        test::RunProgram({"/bin/tar", "xzf", bundle, "-O", "vtxflash-report/tool.txt"});
    EXPECT_NE(tool.out.find("package: "), std::string::npos) << tool.out;
    const auto logged =
        test::RunProgram({"/bin/tar", "xzf", bundle, "-O", "vtxflash-report/logs/run.log"});
    EXPECT_NE(logged.out.find("identify"), std::string::npos) << logged.out;
    // Relies on the sort above: capitals come before small letters, so README.txt stands ahead of
    // the bundle's other names.
    const auto readme = test::RunProgram({"/bin/tar", "xzf", bundle, "-O", names.front()});
    for (const auto& name : names) {
        if (name != "vtxflash-report/README.txt") {
            // "vtxflash-report/" is 16 characters, so "vtxflash-report/logs/run.log" is looked for
            // as "logs/run.log (". The bracket makes sure the name ends there and is not just the
            // start of a longer one. README.txt itself is left out of the check.
            EXPECT_NE(readme.out.find(name.substr(16) + " ("), std::string::npos)
                << "README.txt lists " << name << ":\n"
                << readme.out;
        }
    }
    EXPECT_EQ(std::filesystem::status(bundle).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The bundle takes traces only: the user's own, beginning with the trace's version line.
    const auto notTrace = work.Path("notes.txt").string();
    std::ofstream(notTrace) << "root:$6$secret:19000:0:99999:7:::\n";
    const auto others = work.Path("others.trace").string();
    // A copy of a trace the report has just accepted, so the owner is the one thing left to refuse
    // it for.
    std::filesystem::copy_file(trace, others);
    const auto fifo = work.Path("fifo.trace").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
    }
    for (const auto& [what, file] :
         {std::pair{"not a trace", notTrace}, {"another user's trace", others}, {"a FIFO", fifo}}) {
        // Without root the copy still belongs to the user running the test and would rightly be
        // accepted, so this case is passed over.
        if (file == others && !root) {
            continue; // only root can give a file away
        }
        SCOPED_TRACE(what);
        const auto refusedBundle = work.Path("refused.tar.gz");
        const auto refused =
            work.Vtxflash({"report", bridge.Disk(), refusedBundle.string(), "--trace-file", file});
        EXPECT_EQ(refused.exitCode, 1) << refused.err;
        EXPECT_NE(refused.err.find(file), std::string::npos) << refused.err;
        // The three cases share this path, so a bundle written by one of them would also be found
        // by those after it.
        EXPECT_FALSE(std::filesystem::exists(refusedBundle)) << "nothing was written";
    }

    // An existing file and a link are refused, and left as they were.
    const auto before = test::ReadBytes(bundle);
    EXPECT_NE(work.Vtxflash({"report", bridge.Disk(), bundle}).exitCode, 0);
    EXPECT_EQ(test::ReadBytes(bundle), before);
    const auto link = work.Path("link.tar.gz");
    const auto target = work.Path("target");
    // The target doesn't exist, so the link points at nothing. Opening it for writing in the
    // ordinary way would create the target, and its absence afterwards shows that the link was not
    // followed.
    std::filesystem::create_symlink(target, link);
    EXPECT_NE(work.Vtxflash({"report", bridge.Disk(), link.string()}).exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(target)) << "nothing written through the link";
}

} // namespace
} // namespace vtx
