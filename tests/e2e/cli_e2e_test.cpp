// vtxflash against vtx-emulator: exit codes, messages and JSON output.
#include "emulator_process.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace vtx {
namespace {

using test::EmulatorProcess;
using test::RunProgram;

test::ProcessResult Vtxflash(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv{VTX_FLASH_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, input);
}

TEST(CliIdentifyAndVersion, AgainstTheEmulatedBridge) {
    EmulatorProcess emulator({.version = "0a0b0c0d0e0f"});
    ASSERT_TRUE(emulator.Ready());
    const auto identify = Vtxflash({"identify", emulator.Disk()});
    EXPECT_EQ(identify.exitCode, 0) << identify.err;
    const auto version = Vtxflash({"version", emulator.Disk()});
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_EQ(version.out, "0a0b0c0d0e0f\n");
    const auto json = Vtxflash({"version", "--json", emulator.Disk()});
    EXPECT_EQ(nlohmann::json::parse(json.out)["version"], "0a0b0c0d0e0f");
    EXPECT_EQ(emulator.Status()["violations"].size(), 0U);
}

TEST(CliIdentifyAndVersion, ExitCodesForDevicesWithoutABridge) {
    const auto dir = test::MakeTempDir("vtx-cli");
    const auto plain = (dir / "plain.img").string();
    std::ofstream(plain).close();
    std::filesystem::resize_file(plain, 16 << 20);
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    };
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
