// The protocol's POSIX reader against vtx-emulator through the kernel: the FUSE file and the loop
// block device with O_DIRECT.
#include "emulator_process.hpp"
#include "protocol/command.hpp"
#include "protocol/console.hpp"
#include "protocol/status.hpp"
#include "support/console_capture.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <tuple>
#include <unistd.h>

namespace vtx {
namespace {

using test::EmulatorProcess;

// Every command once or more, with answers checked where the emulator's are documented.
void RunMixedCommands(const std::string& device) {
    auto context = OpenCommandContext(device.c_str());
    ASSERT_NE(context, nullptr);
    ASSERT_GE(context->DeviceHandle, 0) << device;
    auto& c = *context;
    ConsoleCapture console;
    std::array<uint8_t, 64> topology{};
    std::array<uint8_t, 15> bist{};
    std::array<uint8_t, 47> capabilities{};
    std::array<uint8_t, 128> chunk{};
    std::array<uint8_t, 68> raid{};
    std::array<uint8_t, 384> disks{};
    std::array<uint8_t, 8> enclosure{};
    std::array<uint8_t, 128> mode{};
    uint8_t value = 0;
    EXPECT_EQ(IFCmdIdentify(c), 0U);
    EXPECT_EQ(IFCmdGetTopology(c, topology), 0U);
    EXPECT_EQ(IFCmdSetRegister(c, 0xFF, 0xFF, 0x0200, 0x00), 0U);
    EXPECT_EQ(IFCmdGetRegister(c, 0xFF, 0xFF, 0xFF1, value), 0U);
    EXPECT_EQ(value, 0x01);
    EXPECT_EQ(IFCmdBistStart(c, 0xFF, 0xFF, 0, 0, 0), 0U);
    EXPECT_EQ(IFCmdBistStop(c, 0xFF, 0xFF, bist), 0U);
    EXPECT_EQ(IFCmdGetCapabilities(c, 0xFF, 0xFF, capabilities), 0U);
    EXPECT_EQ(IFCmdModeChange(c, 0xFF, 0xFF, mode), 0U); // 128 equal bytes: 127 separators
    EXPECT_EQ(IFCmdEraseFlashRomSector(c, 0xFF, 0xFF, 0x1F000, false), 0U);
    chunk.fill(0x00);
    EXPECT_EQ(IFCmdWriteFlashRom(c, 0xFF, 0xFF, 0x1F000, chunk, false), 0U);
    EXPECT_EQ(IFCmdReadFlashRom(c, 0xFF, 0xFF, 0x1F000, chunk, false), 0U);
    EXPECT_EQ(chunk[0], 0x00);
    EXPECT_EQ(IFCmdGetRAIDStatus(c, 0xFF, 0xFF, raid), 0U);
    EXPECT_EQ(IFCmdGetDiskStatus(c, 0xFF, 0xFF, disks), 0U);
    EXPECT_EQ(IFCmdRebuild(c, 0xFF, 0xFF, 0x80, 0), 0U);
    EXPECT_EQ(IFCmdVerify(c, 0xFF, 0xFF, 0x80, 0), 0U);
    EXPECT_EQ(IFCmdGetEnclosureStatus(c, 0xFF, 0xFF, enclosure), 0U);
    EXPECT_EQ(IFCmdReset(c, 0xFF, 0xFF), 0U);
}

TEST(EmulatorThroughTheKernel, FuseFileServesAMixedRunWithoutViolations) {
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    RunMixedCommands(emulator.Disk());
    const auto status = emulator.Status();
    EXPECT_EQ(status["violations"].size(), 0U) << status.dump(2);
    EXPECT_EQ(status["writes_refused"], 0);
    EXPECT_EQ(status["commands"], 17);
    const auto stop = emulator.Stop();
    EXPECT_EQ(stop.exitCode, 0);
    EXPECT_NE(stop.out.find("summary: "), std::string::npos);
    EXPECT_NE(stop.out.find("17 commands, 0 violations, 0 writes refused"), std::string::npos)
        << stop.out;
}

TEST(EmulatorThroughTheKernel, LoopDeviceWithDirectIoDeliversOneSectorPerRead) {
    EmulatorProcess emulator({.loop = true});
    ASSERT_TRUE(emulator.Ready()) << "needs /dev/loop-control and root";
    PosixSectorReader probe(emulator.Loop());
    EXPECT_TRUE(probe.DirectIo()) << "the loop device takes O_DIRECT";
    // Let udev finish probing the new disk first, where a udevd runs.
    if (std::filesystem::exists("/bin/udevadm")) {
        (void)test::RunProgram({"/bin/udevadm", "settle", "--timeout=10"});
    }
    const auto before = emulator.Status();
    RunMixedCommands(emulator.Loop());
    const auto status = emulator.Status();
    EXPECT_EQ(status["violations"].size(), 0U) << status.dump(2);
    EXPECT_EQ(status["writes_refused"], 0);
    // At least ours: a concurrent `vtxflash list` of another test may probe this disk too.
    EXPECT_GE(status["commands"].get<int>(), 17);
    // Whatever udev or the kernel read before, our run added only single-sector requests.
    EXPECT_EQ(status["read_requests_other"], before["read_requests_other"]);
    EXPECT_GT(status["read_requests_512"].get<int>(), 18 * 17);
}

TEST(EmulatorThroughTheKernel, WritesAreRefusedAndCounted) {
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    errno = 0;
    const int fd = ::open(emulator.Disk().c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_LT(fd, 0);
    if (fd >= 0) {
        ::close(fd);
    }
    EXPECT_EQ(emulator.Status()["writes_refused"], 1);
}

TEST(EmulatorThroughTheKernel, AHostBugIsReportedInStatusAndSummary) {
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    PosixSectorReader reader(emulator.Disk());
    alignas(4096) std::array<uint8_t, 512> sector{};
    // An Identify packet with a missing separator in a parameter block 20 00 00 00.
    for (uint32_t lba :
         {0x43U, 0x71U, 0xA7U, 0xDFU, 0x100U, 0x104U, 0x1EFU, 0x1FFU, 0x220U, 0x200U, 0x200U}) {
        ASSERT_TRUE(reader.ReadSector(lba, sector));
    }
    const auto status = emulator.Status();
    ASSERT_EQ(status["violations"].size(), 1U);
    EXPECT_NE(status["violations"][0].get<std::string>().find("missing separator"),
              std::string::npos);
    const auto stop = emulator.Stop();
    EXPECT_NE(stop.out.find("violation: missing separator"), std::string::npos) << stop.out;
}

TEST(EmulatorThroughTheKernel, ACrashedServerLeavesNoMountBehind) {
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    const auto mountDir = emulator.Dir() / "mnt";
    emulator.Kill();
    // auto_unmount takes the mount down with the process; give the helper a moment (up to 30 s:
    // on a loaded machine it is scheduled late).
    bool gone = false;
    for (int i = 0; i < 600 && !gone; ++i) {
        // Until the helper has unmounted, the dead mount answers "not connected": not gone yet.
        std::error_code error;
        gone = !std::filesystem::exists(mountDir / "disk", error) && !error;
        usleep(50000);
    }
    EXPECT_TRUE(gone);
}

// (With a loop device attached the kernel keeps the mount busy, so only the FUSE file can be
// taken away from outside.)
TEST(EmulatorThroughTheKernel, AMountRemovedFromOutsideEndsTheServerWithItsSummary) {
    EmulatorProcess emulator({});
    ASSERT_TRUE(emulator.Ready());
    const auto unmounted =
        test::RunProgram({"/usr/bin/fusermount3", "-u", (emulator.Dir() / "mnt").string()});
    ASSERT_EQ(unmounted.exitCode, 0) << unmounted.err;
    const auto stop = emulator.WaitForExit();
    EXPECT_EQ(stop.exitCode, 0) << stop.out;
    EXPECT_NE(stop.out.find("summary: "), std::string::npos) << stop.out;
}

TEST(EmulatorThroughTheKernel, FaultsFromAFileReachTheHost) {
    EmulatorProcess emulator(
        {.faults = "status opcode=0x51 status=0xE0 count=1\nreaderror lba=0x2CF\n"});
    ASSERT_TRUE(emulator.Ready());
    auto context = OpenCommandContext(emulator.Disk().c_str());
    uint8_t value = 0;
    EXPECT_EQ(IFCmdGetRegister(*context, 0xFF, 0xFF, 0xFF1, value), STATUS_SEND_FAILED);
    EXPECT_EQ(IFCmdSetRegister(*context, 0xFF, 0xFF, 1, 1), 0xE0U);
    EXPECT_EQ(IFCmdSetRegister(*context, 0xFF, 0xFF, 1, 1), 0U);
    EXPECT_EQ(emulator.Status()["faults_fired"], 2);
}

} // namespace
} // namespace vtx

namespace vtx {
namespace {

// Sizes the model cannot hold and places a server cannot mount on are refused at once, with a
// message, before anything is mounted or allocated.
TEST(EmulatorArguments, BadSizesAndBadPlacesAreRefused) {
    EmulatorProcess running({});
    ASSERT_TRUE(running.Ready());
    const auto dir = test::MakeTempDir("vtx-emu-args");
    const auto empty = dir / "empty";
    std::filesystem::create_directories(empty);
    const auto full = dir / "full";
    std::filesystem::create_directories(full);
    std::ofstream(full / "something") << "x";
    const auto file = dir / "file";
    std::ofstream(file) << "x";
    const std::string inUse = std::filesystem::path(running.Disk()).parent_path().string();
    struct Case {
        const char* what;
        std::vector<std::string> args;
        const char* message;
    };
    const std::vector<Case> cases{
        {"a flash of no bytes", {"--flash-size", "0"}, "--flash-size must be"},
        {"a flash smaller than a sector", {"--flash-size", "100"}, "--flash-size must be"},
        {"a flash of part sectors", {"--flash-size", "10000"}, "--flash-size must be"},
        {"a flash of 64 MiB", {"--flash-size", "67108864"}, "--flash-size must be"},
        {"a flash of 4 GiB", {"--flash-size", "4294967295"}, "--flash-size must be"},
        {"a read latency over a second", {"--latency", "1000001"}, "--latency"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv{VTX_EMULATOR_BIN, "serve", empty.string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto result = test::RunProgram(argv);
        EXPECT_EQ(result.exitCode, 4) << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
    for (const auto& [what, place, message] :
         std::vector<std::tuple<const char*, std::string, const char*>>{
             {"a file", file.string(), "is not a directory"},
             {"a directory with files", full.string(), "is not empty"},
             {"another server's mount", inUse, "is a mount point already"}}) {
        SCOPED_TRACE(what);
        const auto result = test::RunProgram({VTX_EMULATOR_BIN, "serve", place});
        EXPECT_EQ(result.exitCode, 4) << result.err;
        EXPECT_NE(result.err.find(message), std::string::npos) << result.err;
    }
    EXPECT_EQ(running.Status()["reads"].is_number(), true) << "the first server still serves";
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace vtx
