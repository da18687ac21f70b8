// The emulator's server: the emulated bridge (or a replayed trace) as a FUSE file, and
// optionally a loop block device over it, until a stop signal.
#define FUSE_USE_VERSION 35
#include "server.hpp"

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/try.hpp"
#include "base/unique_fd.hpp"
#include "emulator/bridge_model.hpp"
#include "loop_device.hpp"
#include "replay.hpp"
#include "server_state.hpp"

#include <fmt/format.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <expected>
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

// A flash file's step that failed, with the system's reason.
Error Failed(const char* step, const std::string& path) {
    const int errnum = errno;
    return Error{.kind = ErrorKind::File,
                 .errnum = errnum,
                 .message =
                     fmt::format("cannot {} flash file {}: {}", step, path, std::strerror(errnum))};
}

// Keeps the flash in a file: loaded at start (created from the factory image when missing) and
// written through after every erase and write, so a killed server loses nothing.
class FlashFile {
  public:
    static std::expected<std::unique_ptr<FlashFile>, Error>
    Open(const std::string& path, BridgeModel& model, std::array<uint8_t, kVersionLength> version,
         uint32_t flashSize) {
        vtx::UniqueFd owned(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (!owned) {
            return std::unexpected(Failed("open", path));
        }
        const int fd = owned.Get();
        auto file = std::make_unique<FlashFile>(std::move(owned));
        struct stat info {};
        ::fstat(fd, &info);
        std::vector<uint8_t> flash(flashSize, 0xFF);
        if (info.st_size == 0) {
            flash = FactoryFlash(version, flashSize);
            if (::pwrite(fd, flash.data(), flash.size(), 0) != static_cast<ssize_t>(flash.size())) {
                return std::unexpected(Failed("write", path));
            }
        } else if (::pread(fd, flash.data(), flash.size(), 0) < 0) {
            return std::unexpected(Failed("read", path));
        }
        model.LoadFlash(flash);
        model.OnFlashChange([fd](uint32_t offset, std::span<const uint8_t> bytes) {
            if (::pwrite(fd, bytes.data(), bytes.size(), offset) !=
                static_cast<ssize_t>(bytes.size())) {
                fmt::print(stderr, "vtx-emulator: cannot persist flash at 0x{:X}: {}\n", offset,
                           std::strerror(errno));
            }
        });
        return file;
    }
    explicit FlashFile(vtx::UniqueFd fd) : fd_(std::move(fd)) {}

  private:
    vtx::UniqueFd fd_; // the flash-change hook writes through it while the model lives
};

// Owns the FUSE handle from creation to destruction.
struct FuseDeleter {
    void operator()(fuse* f) const { fuse_destroy(f); }
};

// The flash the model can hold: whole sectors, room for the version bytes, and no more than the
// flash commands can address (16-bit chunk numbers, 8 MiB).
constexpr uint32_t kLargestFlash = 0x800000;

// Where a server may mount: an empty directory that is not a mount point already (another
// server's mount there would be hidden by this one, or hide it).
std::expected<void, Error> CheckMountDir(const std::string& path) {
    const auto refused = [&path](const std::string& why) {
        return std::unexpected(Error{.kind = ErrorKind::Usage, .message = path + why});
    };
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return refused(": " + std::string(std::strerror(errno)));
    }
    if (!S_ISDIR(info.st_mode)) {
        return refused(" is not a directory");
    }
    struct stat parent {};
    if (::stat((std::filesystem::path(path) / "..").c_str(), &parent) == 0 &&
        parent.st_dev != info.st_dev) {
        return refused(" is a mount point already (another vtx-emulator serve?)");
    }
    std::error_code error;
    if (!std::filesystem::is_empty(path, error) || error) {
        return refused(" is not empty");
    }
    return {};
}

} // namespace

std::optional<std::array<uint8_t, kVersionLength>> ParseVersion(const std::string& text) {
    if (text.size() != 2 * kVersionLength) {
        return std::nullopt;
    }
    std::array<uint8_t, kVersionLength> version{};
    for (size_t i = 0; i < kVersionLength; ++i) {
        const std::string pair = text.substr(2 * i, 2);
        if (pair.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
            return std::nullopt;
        }
        version[i] = static_cast<uint8_t>(std::stoul(pair, nullptr, 16));
    }
    return version;
}

int Serve(const ServeOptions& options) {
    if (options.flashSize < 4096 || options.flashSize % 4096 != 0 ||
        options.flashSize > kLargestFlash) {
        fmt::print(stderr,
                   "vtx-emulator: --flash-size must be a multiple of 4096 from 4096 to {} bytes "
                   "(what the flash commands address), got {}\n",
                   kLargestFlash, options.flashSize);
        return 4;
    }
    if (const auto usable = CheckMountDir(options.mountDir); !usable) {
        fmt::print(stderr, "vtx-emulator: cannot serve on {}; give an empty directory\n",
                   usable.error().message);
        return 4;
    }
    const auto version = ParseVersion(options.version);
    if (!version) {
        fmt::print(stderr, "vtx-emulator: --version wants twelve hexadecimal digits, got '{}'\n",
                   options.version);
        return 4;
    }
    BridgeConfig config;
    config.flashSize = options.flashSize;
    config.capabilities = options.capabilities == "other" ? CapabilitiesLayout::Other
                                                          : CapabilitiesLayout::FlashKiBAt18;
    config.diskSectors = options.diskSectors;
    config.answerDelayPolls = options.delay;
    config.answerLagPolls = options.lag;
    if (!options.faultsPath.empty()) {
        std::ifstream in(options.faultsPath);
        if (!in) {
            fmt::print(stderr, "vtx-emulator: cannot read fault file {}\n", options.faultsPath);
            return 1;
        }
        std::stringstream text;
        text << in.rdbuf();
        auto faults = ParseFaults(text.str());
        if (!faults) {
            fmt::print(stderr, "vtx-emulator: {}: {}\n", options.faultsPath,
                       faults.error().message);
            return 4;
        }
        config.faults = std::move(*faults);
    }
    Server server;
    server.model = std::make_unique<BridgeModel>(config);
    if (!options.replayPath.empty()) {
        auto replay = ReplayDisk::Load(options.replayPath);
        if (!replay) {
            fmt::print(stderr, "vtx-emulator: cannot replay: {}\n", replay.error().message);
            return 4;
        }
        server.replay = std::make_unique<ReplayDisk>(std::move(*replay));
        fmt::print("replay {} ({})\n", options.replayPath, server.replay->Device());
    }
    server.latencyMicros = options.latency;
    std::unique_ptr<FlashFile> flashFile;
    if (options.flashPath.empty()) {
        server.model->LoadFlash(FactoryFlash(*version, options.flashSize));
    } else {
        auto opened =
            FlashFile::Open(options.flashPath, *server.model, *version, options.flashSize);
        if (!opened) {
            fmt::print(stderr, "vtx-emulator: {}\n", opened.error().message);
            return 1;
        }
        flashFile = std::move(*opened);
    }

    const fuse_operations operations = DiskOperations();

    // auto_unmount: if this process dies, the kernel mount goes with it.
    const char* argv[] = {"vtx-emulator", "-o", "auto_unmount,fsname=vtx-emulator,subtype=vtx"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    std::unique_ptr<fuse, FuseDeleter> filesystem(
        fuse_new(&args, &operations, sizeof operations, &server));
    fuse_opt_free_args(&args);
    if (!filesystem) {
        fmt::print(stderr, "vtx-emulator: cannot create the file system\n");
        return 1;
    }
    if (fuse_mount(filesystem.get(), options.mountDir.c_str()) != 0) {
        fmt::print(
            stderr,
            "vtx-emulator: cannot mount on {} (is /dev/fuse there, and the directory empty?)\n",
            options.mountDir);
        return 1;
    }
    fuse_session* session = fuse_get_session(filesystem.get());

    // Signals are taken by one thread with sigwait, so the stop sequence runs outside a handler.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const std::string diskPath = options.mountDir + kDiskName;
    fmt::print("disk {}\n", diskPath);
    std::jthread attacher;
    if (options.loop) {
        // The attach opens the FUSE file, which the loop below serves; so it runs beside it.
        attacher = std::jthread([&] {
            auto loop = LoopDevice::Attach(diskPath, options.loopNumber >= 0
                                                         ? std::optional<int>(options.loopNumber)
                                                         : std::nullopt);
            if (loop) {
                const bool direct = loop->DirectIo();
                const std::string path = loop->Path();
                {
                    std::scoped_lock lock(server.loopMutex);
                    server.loop.emplace(std::move(*loop));
                }
                fmt::print("loop {}\n", path);
                if (!direct) {
                    fmt::print(stderr, "vtx-emulator: warning: {} runs without direct I/O\n", path);
                }
            } else {
                std::scoped_lock lock(server.loopMutex);
                server.loopError = loop.error().message;
                fmt::print(stderr, "vtx-emulator: {}\n", loop.error().message);
                ::kill(::getpid(), SIGTERM);
            }
            fmt::print("ready\n");
            std::fflush(stdout);
        });
    } else {
        fmt::print("ready\n");
    }
    std::fflush(stdout);

    // The loop below waits on the FUSE device and on this pipe; the stopper writes to the pipe.
    // A stop never waits for clients: open files on the mount see the connection end.
    int stopPipe[2];
    if (::pipe2(stopPipe, O_CLOEXEC) != 0) {
        fmt::print(stderr, "vtx-emulator: pipe: {}\n", std::strerror(errno));
        return 1;
    }
    const vtx::UniqueFd stopRead(stopPipe[0]);
    const vtx::UniqueFd stopWrite(stopPipe[1]);
    // Set by whoever starts the stop first: a signal, or the loop ending because the mount was
    // removed from outside (fusermount3 -u), which must wake the stopper too.
    std::atomic<bool> stopping{false};
    std::jthread stopper([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        stopping = true;
        attacher = {};
        std::optional<LoopDevice> loop;
        {
            std::scoped_lock lock(server.loopMutex);
            if (server.loop) {
                loop.emplace(std::move(*server.loop));
                server.loop.reset();
            }
        }
        if (loop) {
            // The kernel drops the backing file with FUSE requests that the loop still serves,
            // so the detach happens outside the lock the status reads take.
            loop->Detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        const char byte = 0;
        (void)::write(stopWrite.Get(), &byte, 1);
    });

    fuse_buf buffer{};
    int loopResult = 0;
    const int deviceFd = fuse_session_fd(session);
    while (!fuse_session_exited(session)) {
        pollfd waits[2] = {{deviceFd, POLLIN, 0}, {stopRead.Get(), POLLIN, 0}};
        if (RetryOnEintr([&] { return ::poll(waits, 2, -1); }) < 0) {
            loopResult = -errno;
            break;
        }
        if (waits[1].revents != 0) {
            break;
        }
        const int received = fuse_session_receive_buf(session, &buffer);
        if (received == -EINTR || received == -EAGAIN) {
            continue;
        }
        if (received <= 0) {
            loopResult = received;
            break;
        }
        fuse_session_process_buf(session, &buffer);
    }
    std::free(buffer.mem);
    if (!stopping.exchange(true)) {
        // The loop ended by itself (the mount is gone): no signal will come, so send one.
        ::pthread_kill(stopper.native_handle(), SIGTERM);
    }
    fuse_unmount(filesystem.get());
    stopper.join();
    if (server.replay) {
        if (!options.statusPath.empty()) {
            std::ofstream(options.statusPath) << StatusJson(server);
        }
        if (server.replay->Failed()) {
            fmt::print("replay FAILED: {}\n", server.replay->Difference());
            std::fflush(stdout);
            return 1;
        }
        fmt::print("replay: the host made every read of the trace, in order ({} reads)\n",
                   server.replay->Matched());
        std::fflush(stdout);
        return 0;
    }
    const auto stats = server.model->Stats();
    for (const auto& violation : stats.violations) {
        fmt::print("violation: {}\n", violation);
    }
    fmt::print("summary: {} reads, {} packets, {} commands, {} violations, {} writes refused\n",
               stats.reads, stats.packets, stats.commands, stats.violations.size(),
               server.writesRefused);
    if (!options.statusPath.empty()) {
        std::ofstream(options.statusPath) << StatusJson(server);
    }
    std::fflush(stdout);
    if (std::scoped_lock lock(server.loopMutex); !server.loopError.empty()) {
        return 1;
    }
    return loopResult >= 0 || loopResult == -ENODEV ? 0 : 1;
}

} // namespace vtx::emu
