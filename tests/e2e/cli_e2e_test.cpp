// vtxflash against vtx-emulator: exit codes, messages and JSON output.
#include "emulator_process.hpp"
#include "workspace.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace vtx {
namespace {

using test::EmulatorProcess;
using test::RunProgram;

// Runs the vtxflash binary as a child process and checks what a caller sees: exit code, standard
// output, standard error and the JSON form of answers. Tests that need a bridge start their own
// emulator process and hand its disk path to the tool; the others use plain files in a temporary
// directory or no device at all. Most tests are tables of argument lists with the expected result,
// run one after another, so state kept by an emulator carries from one row to the next. After the
// tool's own answers, several tests also ask the emulator for its status, which shows protocol
// violations or flash erases that an exit code would hide.
test::ProcessResult Vtxflash(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{VTX_FLASH_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, input);
}

TEST(CliIdentifyAndVersion, AgainstTheEmulatedBridge) {
    // The version differs from the 010000000001 that an emulator started without options reports,
    // so a match shows the value came through from this emulator.
    EmulatorProcess emulator({.version = "0a0b0c0d0e0f"});
    ASSERT_TRUE(emulator.Ready());
    const auto identify = Vtxflash({"identify", emulator.Disk()});
    EXPECT_EQ(identify.exitCode, 0) << identify.err;
    const auto version = Vtxflash({"version", emulator.Disk()});
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_EQ(version.out, "0a0b0c0d0e0f\n");
    const auto json = Vtxflash({"version", "--json", emulator.Disk()});
    EXPECT_EQ(nlohmann::json::parse(json.out)["version"], "0a0b0c0d0e0f");
    // The tool can exit 0 and still have sent a malformed packet; the emulator records that as a
    // violation.
    EXPECT_EQ(emulator.Status()["violations"].size(), 0U);
}

TEST(CliIdentifyAndVersion, ExitCodesForDevicesWithoutABridge) {
    const auto dir = test::MakeTempDir("vtx-cli");
    const auto plain = (dir / "plain.img").string();
    // resize_file needs an existing file, so an empty one is created first and then grown to 16 <<
    // 20 = 16777216 bytes.
    std::ofstream(plain).close();
    std::filesystem::resize_file(plain, 16 << 20);
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    // The exit code separates the causes: 5 when a device opens but no bridge answers, 1 when the
    // path is missing or is not a disk, 4 when the command line itself is wrong.
    const std::vector<Case> cases{
        {{"identify", plain}, 5, "no bridge answered"},
        {{"version", plain}, 5, "no bridge answered"},
        {{"identify", (dir / "missing").string()}, 1, "No such file"},
        {{"version", dir.string()}, 1, "is not a disk"},
        {{"identify"}, 4, "DEVICE"},
        {{"frobnicate", plain}, 4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const auto result = Vtxflash(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace vtx

namespace vtx {
namespace {

TEST(CliList, FindsTheEmulatedBridgeAmongTheWholeDisks) {
    // list is given no path, so the emulator has to exist as a block device too; loop asks for
    // one, and Loop() is the name to look for in the answer.
    EmulatorProcess emulator({.loop = true, .version = "0a0b0c0d0e01"});
    ASSERT_TRUE(emulator.Ready());
    const auto result = Vtxflash({"list", "--json"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const auto disks = nlohmann::json::parse(result.out);
    // The machine's own disks may be listed as well, so only the entry with our device name is
    // checked. The flag is needed because a list without that entry would otherwise pass with
    // nothing compared.
    bool found = false;
    for (const auto& disk : disks) {
        if (disk["device"] == emulator.Loop()) {
            found = true;
            EXPECT_TRUE(disk["bridge"].get<bool>());
            EXPECT_EQ(disk["version"], "0a0b0c0d0e01");
        }
    }
    EXPECT_TRUE(found) << result.out;
}

TEST(CliCommands, QueriesAndControlsAnswerAsDocumented) {
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    const auto dir = test::MakeTempDir("vtx-mode");
    const auto mode = (dir / "mode.bin").string();
    // 128 bytes is the length mode-change accepts. The file below is one byte short and must be
    // refused with exit 4, which pins the boundary.
    std::ofstream(mode) << std::string(128, 'm');
    const auto shortMode = (dir / "short.bin").string();
    std::ofstream(shortMode) << std::string(127, 'm');
    const auto& disk = emulator.Disk();
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        size_t bytes; // answer length in the JSON, 0 for commands without an answer
    };
    // The order matters: the rows share one emulator, register 0x1234 is set to 0x5A before it is
    // read, and reset comes last among the commands that succeed, so the check after the loop can
    // look for its effect. The rows after reset expect exit 4 and must not change anything;
    // 0x10000, for example, is one more than a 16-bit address can hold.
    const std::vector<Case> cases{
        {{"status", disk, "topology", "--json"}, 0, 64},
        {{"status", disk, "capabilities", "--json"}, 0, 47},
        {{"status", disk, "raid", "--json"}, 0, 68},
        {{"status", disk, "disks", "--json"}, 0, 384},
        {{"status", disk, "enclosure", "--json"}, 0, 8},
        {{"register", "set", disk, "0x1234", "0x5A", "--json"}, 0, 0},
        {{"register", "get", disk, "0x1234", "--json"}, 0, 1},
        {{"bist", "start", disk, "1", "2", "3", "--json"}, 0, 0},
        {{"bist", "stop", disk, "--json"}, 0, 15},
        {{"rebuild", disk, "0x81", "0", "--json"}, 0, 0},
        {{"raid-verify", disk, "0x83", "15", "--json"}, 0, 0},
        {{"mode-change", disk, mode, "--json"}, 0, 0},
        {{"reset", disk, "--json"}, 0, 0},
        {{"mode-change", disk, shortMode}, 4, 0},
        {{"rebuild", disk, "0x84", "0"}, 4, 0},
        {{"register", "get", disk, "0x10000"}, 4, 0},
        {{"status", disk, "weather"}, 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const auto result = Vtxflash(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_EQ(result.err.find("is running"), std::string::npos)
            << "a command never warns about its own lease: " << result.err;
        if (c.exitCode == 0) {
            // With exceptions turned off, bad JSON gives a discarded value, so the assertion below
            // can print the raw output instead of the test ending in a parse error.
            const auto json = nlohmann::json::parse(result.out, nullptr, false);
            ASSERT_FALSE(json.is_discarded()) << result.out;
            if (c.bytes > 0) {
                EXPECT_EQ(json["bytes"].size(), c.bytes);
            }
        }
    }
    // The table compares only the length of an answer, so the register is read once more here to
    // compare its value.
    const auto value =
        nlohmann::json::parse(Vtxflash({"register", "get", disk, "0x1234", "--json"}).out);
    EXPECT_EQ(value["bytes"][0], 0) << "reset cleared the register set above";
    EXPECT_EQ(emulator.Status()["violations"].size(), 0U);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace vtx

namespace vtx {
namespace {

// Every subcommand given too few, too many, huge, negative or non-numeric arguments: exit 4 with
// a message, never an abort, and never a device touched.
TEST(CliArguments, BadArgumentsExitFourWithAMessage) {
    // The file stands for a device without a bridge. Commands that get as far as asking it end
    // with exit 5, so exit 4 in this test also shows that the arguments were refused first.
    const auto dir = test::MakeTempDir("vtx-args");
    const auto plain = (dir / "plain.img").string();
    std::ofstream(plain).close();
    std::filesystem::resize_file(plain, 16 << 20);
    // Ten thousand digits overflow any built-in integer type, in decimal here and in hexadecimal
    // below. The same strings test the limit on the message length, since echoing one back would
    // exceed 2000 characters.
    const std::string huge(10000, '7');
    const std::string hugeHex = "0x" + std::string(10000, 'f');
    const std::vector<std::vector<std::string>> cases{
        // missing
        {},
        {"identify"},
        {"version"},
        {"reset"},
        {"update", plain},
        {"backup", plain},
        {"verify", plain},
        {"status", plain},
        {"register"},
        {"register", "get", plain},
        {"register", "set", plain, "1"},
        {"bist"},
        {"bist", "start", plain, "1", "2"},
        {"bist", "stop"},
        {"rebuild", plain, "0x80"},
        {"raid-verify", plain},
        {"mode-change", plain},
        // extra
        {"version", plain, "extra"},
        {"history", "extra"},
        {"reset", plain, "extra"},
        {"register", "get", plain, "1", "2"},
        // huge
        {"register", "get", plain, huge},
        {"register", "set", plain, "1", hugeHex},
        {"bist", "start", plain, huge, "0", "0"},
        {"rebuild", plain, "0x80", huge},
        {"status", plain, huge},
        {huge},
        // negative
        {"register", "get", plain, "-1"},
        {"register", "set", plain, "1", "-5"},
        {"bist", "start", plain, "-1", "0", "0"},
        {"raid-verify", plain, "-0x80", "1"},
        // not a number
        {"register", "get", plain, "abc"},
        {"register", "set", plain, "0x1g", "1"},
        {"bist", "start", plain, "a", "b", "c"},
        {"rebuild", plain, "0x80", "x"},
        // a filter that would match nothing and look like an empty history
        {"history", "--result", "sucess"},
        {"history", "--since", "yesterday"},
        {"history", "--since", "2026-12-01T08:00"},
        // unknown
        {"frobnicate", plain},
        {"update", plain, plain, "--frobnicate"},
    };
    for (const auto& args : cases) {
        std::string shown;
        for (const auto& arg : args) {
            shown += ' '; // appended in two steps: GCC 12 warns falsely (-Wrestrict) on " " + s
            // Twenty characters identify an argument; the huge ones would otherwise fill the log
            // with 10000 characters each.
            shown += arg.substr(0, 20);
        }
        SCOPED_TRACE("vtxflash" + shown);
        const auto result = Vtxflash(args);
        EXPECT_EQ(result.exitCode, 4) << result.err;
        EXPECT_FALSE(result.err.empty());
        EXPECT_LT(result.err.size(), 2000U) << "a message, not the argument echoed back";
    }
    std::filesystem::remove_all(dir);
}

TEST(CliMessages, EachNamesWhatIsWrong) {
    const auto dir = test::MakeTempDir("vtx-messages");
    const auto tiny = (dir / "tiny.img").string();
    // The length is part of the expected message, which has to say "100 bytes".
    std::ofstream(tiny) << std::string(100, 'x');
    const auto plain = (dir / "plain.img").string();
    std::ofstream(plain).close();
    std::filesystem::resize_file(plain, 16 << 20);
    const auto mode = (dir / "mode.bin").string();
    std::ofstream(mode) << std::string(128, 'm');
    // The fault makes the emulator answer opcode 0x10, Identify, with status 0xE0. A count of 99
    // outlasts both rows that use this disk; with a count of 1 the second row could find a bridge
    // that answers normally.
    EmulatorProcess refusing({.faults = "status opcode=0x10 status=0xE0 count=99"});
    ASSERT_TRUE(refusing.Ready());
    const auto image = (dir / "image.bin").string();
    // The update row needs an image that exists and is well formed, so that its failure comes from
    // the refused Identify and not from the file.
    ASSERT_EQ(test::RunProgram({VTX_EMULATOR_BIN, "make-image", image, "--version", "0f0000000001"})
                  .exitCode,
              0);
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
    const std::vector<Case> cases{
        {{"version", tiny}, 5, "100 bytes, too small to be a disk"},
        {{"mode-change", plain, mode}, 5, "no bridge answered"},
        {{"bogus"}, 4, "unknown command 'bogus'"},
        {{"identify", refusing.Disk()}, 1, "refused Identify with status 0xE0"},
        {{"update", refusing.Disk(), image, "--yes"}, 1, "refused Identify with status 0xE0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const auto result = Vtxflash(c.args);
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    // An update whose Identify was refused has to stop before it touches the flash.
    EXPECT_EQ(refusing.Status()["flash_erases"], 0);
    std::filesystem::remove_all(dir);
}

TEST(CliArguments, TheToolSaysWhatItIsAndWhatWasMeant) {
    const auto version = Vtxflash({"--version"});
    EXPECT_EQ(version.exitCode, 0);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test:
    // the result is 0 for a match and npos otherwise.
    EXPECT_EQ(version.out.rfind("vtxflash ", 0), 0U) << version.out;

    const auto typo = Vtxflash({"verison", "/dev/null"});
    EXPECT_EQ(typo.exitCode, 4);
    EXPECT_NE(typo.err.find("unknown command 'verison'; did you mean 'version'?"),
              std::string::npos)
        << typo.err;

    const auto help = Vtxflash({"--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Usage: vtxflash"), std::string::npos) << help.out;
    const auto table = help.out.find("Exit codes:");
    // This has to stop the test: npos + 1 wraps to 0, and the search below would then start again
    // from the beginning.
    ASSERT_NE(table, std::string::npos);
    // Starting one character after the first match skips that match, so anything found here is a
    // second copy of the table.
    EXPECT_EQ(help.out.find("Exit codes:", table + 1), std::string::npos) << "once";
    EXPECT_EQ(Vtxflash({"update", "--help"}).out.find("Exit codes:"), std::string::npos);
    EXPECT_NE(help.out.find("Examples:\n  vtxflash list"), std::string::npos) << help.out;

    // Each subcommand's help ends with examples of it and lists the global options.
    for (const std::string command : {"list", "version", "update", "restore", "backup", "watch"}) {
        SCOPED_TRACE(command);
        const auto own = Vtxflash({command, "--help"});
        EXPECT_EQ(own.exitCode, 0) << own.err;
        EXPECT_NE(own.out.find("Examples:\n  vtxflash " + command), std::string::npos) << own.out;
        EXPECT_NE(own.out.find("Global options"), std::string::npos) << own.out;
        EXPECT_NE(own.out.find("--json"), std::string::npos) << own.out;
    }

    // A usage error with --json is one JSON object too, with the error and the exit code.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--json", "bogus"}, {"version", "--json"}, {"update", "--json", "--no-such"}}) {
        // The three rows are an unknown command, a missing argument and an unknown option, with
        // --json placed before or after the subcommand. In each the option must already count when
        // the error is reported.
        const auto usage = Vtxflash(args);
        EXPECT_EQ(usage.exitCode, 4) << usage.err;
        const auto json = nlohmann::json::parse(usage.out, nullptr, false);
        // Output that is not JSON parses to a discarded value, which is not an object either, so
        // this covers both mistakes before the fields are read.
        ASSERT_TRUE(json.is_object()) << usage.out;
        EXPECT_EQ(json["exit_code"], 4);
        EXPECT_FALSE(json["error"].get<std::string>().empty());
        EXPECT_NE(usage.err.find(json["error"].get<std::string>()), std::string::npos)
            << "the same words on standard error";
    }
}

TEST(CliArguments, GlobalOptionsGoBeforeOrAfterTheSubcommand) {
    EmulatorProcess emulator({.version = "0a0b0c0d0e01"});
    ASSERT_TRUE(emulator.Ready());
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--json", "version", emulator.Disk()},
             {"version", "--json", emulator.Disk()},
             {"version", emulator.Disk(), "--json"},
             {"-q", "--json", "register", "get", emulator.Disk(), "0xFF1"},
             {"bist", "stop", emulator.Disk(), "--json", "-v"}}) {
        // The first two arguments are enough to tell the rows apart by where the options stand.
        SCOPED_TRACE(args[0] + " " + args[1]);
        const auto result = Vtxflash(args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_TRUE(nlohmann::json::parse(result.out, nullptr, false).is_object()) << result.out;
    }
}

} // namespace
} // namespace vtx

namespace vtx {
namespace {

// A set register is read back: a bridge that says "done" to a register it keeps (the version
// registers) does not get a "done" from the tool.
TEST(Register, ASetIsReadBackAndARegisterThatDoesNotHoldItIsSaid) {
    test::Workspace work;
    test::EmulatorProcess bridge({});
    ASSERT_TRUE(bridge.Ready());
    // 0x12 is an ordinary register that keeps what is written, so the value read back equals the
    // value sent.
    const auto held = work.Vtxflash({"register", "set", bridge.Disk(), "0x12", "0x34"});
    EXPECT_EQ(held.exitCode, 0) << held.err;
    EXPECT_NE(held.out.find("done; it reads back 0x34"), std::string::npos) << held.out;
    // 0xFF1 is one of the version registers. The arguments are valid, so the result is exit 1 for
    // a failed operation and not exit 4 for wrong usage.
    const auto kept = work.Vtxflash({"register", "set", bridge.Disk(), "0xFF1", "0x34", "--json"});
    EXPECT_EQ(kept.exitCode, 1) << kept.err;
    EXPECT_NE(kept.err.find("does not hold the value written"), std::string::npos) << kept.err;
    EXPECT_NE(kept.out.find(R"("holds":false)"), std::string::npos) << kept.out;
    // An unchanged version confirms from the bridge's side that the write to 0xFF1 had no effect.
    EXPECT_EQ(work.Vtxflash({"version", bridge.Disk()}).out, "010000000001\n");
}

} // namespace
} // namespace vtx
