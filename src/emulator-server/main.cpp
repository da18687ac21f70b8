// vtx-emulator: serves the emulated bridge as a real file (FUSE) and optionally as a loop block
// device, so the tools reach it through the kernel exactly as they reach a disk.
#include "base/files.hpp"
#include "base/try.hpp"
#include "base/unique_fd.hpp"
#include "emulator/bridge_model.hpp"
#include "server.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vtx::emu {
namespace {

// Both arguments are checked before the file is opened, so a bad one leaves an existing image
// untouched. The result is the exit code: 4 for bad arguments, 1 for a failed write, 0 when the
// image is written.
int MakeImage(const std::string& out, const std::string& versionText, uint32_t size) {
    const auto version = ParseVersion(versionText);
    if (!version) {
        fmt::print(stderr, "vtx-emulator: --version wants twelve hexadecimal digits, got '{}'\n",
                   versionText);
        return 4;
    }
    // The version sits at a fixed offset inside the image, so a size that ends before its last
    // byte could not carry it. A size exactly equal to the sum is accepted.
    if (size < kVersionOffset + kVersionLength) {
        fmt::print(stderr, "vtx-emulator: --size must be at least {} to hold the version\n",
                   kVersionOffset + kVersionLength);
        return 4;
    }
    const auto image = MakeFirmwareImage(*version, size);
    std::ofstream file(out, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    // One check covers three failures: an open or a write that failed has already marked the
    // stream, and the flush brings out errors such as a full disk that buffering would hide until
    // the file closes.
    if (!file.flush()) {
        fmt::print(stderr, "vtx-emulator: cannot write {}\n", out);
        return 1;
    }
    fmt::print("{}: firmware image of {} bytes, version {}\n", out, size, versionText);
    return 0;
}

} // namespace
} // namespace vtx::emu

int main(int argc, char** argv) {
    // Comes before the parser, which may already print help or errors to the standard streams.
    if (!vtx::OpenStandardDescriptors()) {
        return 1;
    }
    using namespace vtx::emu;
    CLI::App app{"vtx-emulator: an emulated VTX7740 bridge behind a real file and block device"};
    // Exactly one subcommand must be given. The end of main relies on it: when serve was not
    // parsed, make-image was.
    app.require_subcommand(1);
    // The parser writes straight into these fields, so serve must live until parsing is done. Its
    // initial values are the defaults, and capture_default_str puts them into the help text.
    ServeOptions serve;
    auto* serveCommand = app.add_subcommand(
        "serve", "mount MOUNTDIR/disk (and MOUNTDIR/status) until SIGINT or SIGTERM");
    serveCommand->add_option("MOUNTDIR", serve.mountDir, "empty directory to mount on")->required();
    serveCommand->add_option("--flash", serve.flashPath,
                             "flash image file, created when missing and kept up to date");
    serveCommand->add_option("--faults", serve.faultsPath, "fault description file");
    serveCommand->add_flag("--loop", serve.loop,
                           "also attach a loop block device (direct I/O) and print its path");
    // The range keeps negative numbers out, so a negative loopNumber can only mean that none was
    // asked for; the test after parsing depends on that.
    serveCommand
        ->add_option("--loop-number", serve.loopNumber,
                     "attach at /dev/loopN and no other (implies --loop), as the next bridge at a "
                     "station's port gets the node of the one before it")
        ->check(CLI::Range(0, 1'000'000));
    serveCommand
        ->add_option("--version", serve.version, "version of a new flash, twelve hex digits")
        ->capture_default_str();
    serveCommand->add_option("--flash-size", serve.flashSize, "flash size in bytes")
        ->capture_default_str();
    // IsMember turns any other word away while parsing, so a misspelt layout ends with exit code 4
    // before anything is mounted.
    serveCommand
        ->add_option("--capabilities", serve.capabilities,
                     "layout of the capabilities answer: kib18 (flash KiB in bytes 18-19) or "
                     "other (bytes 18-19 read as 32 KiB, the size elsewhere)")
        ->check(CLI::IsMember({"kib18", "other"}))
        ->capture_default_str();
    serveCommand
        ->add_option("--disk-sectors", serve.diskSectors, "size of the emulated disk in sectors")
        ->capture_default_str();
    serveCommand
        ->add_option("--delay", serve.delay,
                     "polls of the acknowledgement sector before each answer shows")
        ->capture_default_str();
    serveCommand
        ->add_option("--lag", serve.lag,
                     "polls after each packet during which the acknowledgement sector still "
                     "shows the answer before it (a bridge slow to replace its answer)")
        ->capture_default_str();
    serveCommand
        ->add_option("--latency", serve.latency,
                     "microseconds every read of the disk takes, as on a real USB disk (at most "
                     "1 s)")
        ->check(CLI::Range(0U, 1'000'000U))
        ->capture_default_str();
    serveCommand->add_option("--replay", serve.replayPath,
                             "serve this trace (vtxflash --trace) back strictly in order instead "
                             "of the emulated bridge; exits 1 when the host read anything else");
    serveCommand->add_option("--status-file", serve.statusPath,
                             "write the final status JSON here when stopping");

    // These belong to make-image alone. Its --version is separate from the one of serve, and each
    // is stored in its own variable.
    std::string out;
    std::string version;
    // 0xF000 is 61440 bytes, and the help shows it in decimal.
    uint32_t size = 0xF000;
    auto* makeImage =
        app.add_subcommand("make-image", "write a sample firmware image with a chosen version");
    makeImage->add_option("OUT", out, "image file to write")->required();
    // Only its presence is enforced here; the digits themselves are checked in MakeImage.
    makeImage->add_option("--version", version, "twelve hexadecimal digits")->required();
    makeImage->add_option("--size", size, "image size in bytes")->capture_default_str();

    // CLI11 reports a request for help as an exception of type Success, which derives from
    // ParseError. It has to be caught first, or asking for help would end with code 4.
    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Called for the message it prints. Its own return value is dropped so that every usage
        // error ends with 4, as in MakeImage.
        app.exit(e);
        return 4;
    }
    if (serveCommand->parsed()) {
        // Asking for a certain number implies --loop: number 0 is a valid device and turns it on
        // too, hence the comparison with >= 0.
        serve.loop = serve.loop || serve.loopNumber >= 0;
        return Serve(serve);
    }
    return MakeImage(out, version, size);
}
