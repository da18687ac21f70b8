// Loop device control through /dev/loop-control and LOOP_CONFIGURE.
#include "loop_device.hpp"
#include "base/unique_fd.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace vtx::emu {
namespace {

using Descriptor = vtx::UniqueFd;

// errno is copied first, since building the message may itself change it.
vtx::Error Failed(const std::string& what) {
    const int errnum = errno;
    return vtx::Error{.kind = ErrorKind::Device,
                      .errnum = errnum,
                      .message = what + ": " + std::strerror(errnum)};
}

} // namespace

std::expected<LoopDevice, Error> LoopDevice::Attach(const std::string& backingPath,
                                                    std::optional<int> number) {
    Descriptor control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (control.Get() < 0) {
        return std::unexpected(Failed("cannot open /dev/loop-control (run as root)"));
    }
    // This descriptor closes when Attach returns. The kernel holds its own reference to the file
    // once the device is configured.
    Descriptor backing(::open(backingPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (backing.Get() < 0) {
        return std::unexpected(Failed("cannot open " + backingPath));
    }
    // EEXIST is welcome here: the device is already there and can be used as it is.
    if (number && ::ioctl(control.Get(), LOOP_CTL_ADD, *number) < 0 && errno != EEXIST) {
        return std::unexpected(Failed("cannot create /dev/loop" + std::to_string(*number)));
    }
    // Without a number, another process may take the free device between the query and the
    // configure: try again. With one, wait for the device's last user to let it go.
    const int attempts = number ? 100 : 8;
    // With a number, 100 tries at 100 ms each give about 10 s. Without one, the 8 tries follow
    // each other at once, each asking for a new free device.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const int chosen = number ? *number : ::ioctl(control.Get(), LOOP_CTL_GET_FREE);
        if (chosen < 0) {
            return std::unexpected(Failed("no free loop device"));
        }
        const std::string path = "/dev/loop" + std::to_string(chosen);
        Descriptor loop(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (loop.Get() < 0) {
            // On the last try a missing node falls through, so the caller learns that the node is
            // absent and not that it is busy.
            if (number && errno == ENOENT && attempt + 1 < attempts) {
                ::usleep(100'000); // udev has not made the node yet
                continue;
            }
            return std::unexpected(Failed("cannot open " + path));
        }
        // LOOP_CONFIGURE sets file, block size and flags in one step, so the device never shows up
        // writable or with another block size in between.
        loop_config config{};
        config.fd = static_cast<uint32_t>(backing.Get());
        config.block_size = 512;
        config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_DIRECT_IO;
        // The config starts zeroed and at most LO_NAME_SIZE - 1 bytes are copied, so a longer path
        // is cut but still ends in a null. The kernel uses the descriptor, not this name, to find
        // the file.
        std::strncpy(reinterpret_cast<char*>(config.info.lo_file_name), backingPath.c_str(),
                     LO_NAME_SIZE - 1);
        if (::ioctl(loop.Get(), LOOP_CONFIGURE, &config) == 0) {
            return LoopDevice(path);
        }
        if (errno != EBUSY) {
            return std::unexpected(Failed("cannot attach " + path + " to " + backingPath));
        }
        if (number) {
            ::usleep(100'000);
        }
    }
    return std::unexpected(vtx::Error{
        .kind = ErrorKind::Busy,
        .errnum = EBUSY,
        .message = number ? "/dev/loop" + std::to_string(*number) +
                                " stayed in use by another backing file"
                          : "every free loop device was taken by another process; try again"});
}

// An empty path marks an object moved from or already detached, which makes a second call, such as
// the destructor's, do nothing.
void LoopDevice::Detach() {
    if (path_.empty()) {
        return;
    }
    Descriptor loop(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    if (loop.Get() >= 0) {
        ::ioctl(loop.Get(), LOOP_CLR_FD, 0);
    }
    // Forgetting the path matters: the number may soon belong to another process, whose device a
    // later Detach would otherwise clear.
    path_.clear();
}

// Asks sysfs what is in force, since the kernel can fall back to buffered I/O although the flag
// was requested. For /dev/loop3 it reads /sys/block/loop3/loop/dio; an unreadable file counts as
// false.
bool LoopDevice::DirectIo() const {
    const std::string name = path_.substr(path_.rfind('/') + 1);
    std::ifstream flag("/sys/block/" + name + "/loop/dio");
    int value = 0;
    return (flag >> value) && value == 1;
}

} // namespace vtx::emu
