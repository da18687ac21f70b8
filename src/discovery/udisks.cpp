// Block.OpenDevice over sd-bus: the same D-Bus library the update layer uses for logind, so the
// tools link one (the window adds no Qt DBus: it opens disks through this layer like the CLI).
#include "discovery/udisks.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>

namespace vtx {
namespace {

// Obtains a read-only descriptor for a block device from udisksd over the system bus.
// UdisksMayOpen decides whether that is worth trying after a failed open; OpenThroughUdisks then
// resolves the node to a udisks2 object, asks that object for a descriptor, duplicates it and
// checks it against the node. Bus and Call free the connection and each call's reply on every
// return path, and most failures are worded by Refused.
constexpr const char* kService = "org.freedesktop.UDisks2";
constexpr uint64_t kPingMicros = 1'000'000;
// OpenDevice may wait for a person to answer the desktop's authorization dialog.
constexpr uint64_t kOpenMicros = 300'000'000;
// Bounds the retries while udisksd answers that it knows no such disk: with 100 ms between them,
// at most about 30 calls.
constexpr auto kArrivalWait = std::chrono::seconds(3);

// Not copyable, because two owners would release the same connection twice. The destructor also
// runs when opening failed and bus is still null, which sd-bus accepts.
struct Bus {
    sd_bus* bus = nullptr;
    Bus() = default;
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;
    ~Bus() { sd_bus_flush_close_unref(bus); }
};

// Owns one call's reply and error. Strings and descriptors read from the reply belong to it, so
// whatever must outlive the Call has to be copied out first.
struct Call {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    Call() = default;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    ~Call() {
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
    }
    // Prefers the D-Bus error, as message and name. Without one, result must be the negative errno
    // sd-bus returned: -110 gives the text for errno 110, a timeout.
    [[nodiscard]] std::string Why(int result) const {
        if (sd_bus_error_is_set(&error) != 0) {
            return std::string(error.message != nullptr ? error.message : "refused") + " (" +
                   error.name + ")";
        }
        return std::string(strerror(-result));
    }
};

// Gives each refusal the same errnum and remedy, whether polkit said no or the bus was
// unreachable, so callers can offer the password grant without parsing the text.
Error Refused(const std::string& node, const std::string& why) {
    return Error{.kind = ErrorKind::Device,
                 .errnum = EACCES,
                 .message =
                     "udisks2 did not open " + node + " for reading: " + why +
                     "; polkit decides under org.freedesktop.udisks2.open-device (or "
                     "open-device-system for the machine's own disks): ask the administrator to "
                     "allow it, use the sudo grant, or run as root",
                 .remedy = Remedy::PasswordGrant};
}

} // namespace

bool UdisksAnswers() {
    Bus bus;
    if (sd_bus_open_system(&bus.bus) < 0) {
        return false;
    }
    (void)sd_bus_set_method_call_timeout(bus.bus, kPingMicros);
    Call call;
    return sd_bus_call_method(bus.bus, kService, "/org/freedesktop/UDisks2",
                              "org.freedesktop.DBus.Peer", "Ping", &call.error, &call.reply,
                              "") >= 0;
}

bool UdisksMayOpen(int openErrno) {
    // The ping comes last since it can block for up to a second; another errno or a root process
    // is answered without touching the bus.
    return (openErrno == EACCES || openErrno == EPERM) && ::geteuid() != 0 && UdisksAnswers();
}

std::expected<UniqueFd, Error> OpenThroughUdisks(const std::string& node) {
    // Taken before the bus calls, so that the device number can be compared with the descriptor
    // that comes back.
    struct stat wanted {};
    if (::stat(node.c_str(), &wanted) != 0 || !S_ISBLK(wanted.st_mode)) {
        return std::unexpected(Refused(node, "it is not a block device"));
    }
    Bus bus;
    if (const int opened = sd_bus_open_system(&bus.bus); opened < 0) {
        return std::unexpected(
            Refused(node, "the system bus cannot be reached: " + std::string(strerror(-opened))));
    }
    (void)sd_bus_set_allow_interactive_authorization(bus.bus, 1);
    (void)sd_bus_set_method_call_timeout(bus.bus, kOpenMicros);

    // The disk's object, as udisksd names it. A disk that has just arrived may not be known to
    // udisksd yet (it learns of it from the same udev event): asked again for a while.
    std::string object;
    for (auto end = std::chrono::steady_clock::now() + kArrivalWait;;) {
        Call resolve;
        if (const int called = sd_bus_call_method(
                bus.bus, kService, "/org/freedesktop/UDisks2/Manager",
                "org.freedesktop.UDisks2.Manager", "ResolveDevice", &resolve.error, &resolve.reply,
                "a{sv}a{sv}", 1, "path", "s", node.c_str(), 0);
            called < 0) {
            return std::unexpected(Refused(node, resolve.Why(called)));
        }
        const char* found = nullptr;
        // The reply is an array of object paths, of which the first is used. An empty array makes
        // the read return 0, and the loop then tries again; a failed call has already returned
        // above.
        if (sd_bus_message_enter_container(resolve.reply, 'a', "o") >= 0 &&
            sd_bus_message_read(resolve.reply, "o", &found) > 0 && found != nullptr) {
            object = found;
            break;
        }
        // Tested after a call, so udisksd is asked at least once. The deadline does not cut short
        // a call in progress, which has its own timeout.
        if (std::chrono::steady_clock::now() >= end) {
            return std::unexpected(Refused(node, "udisksd does not know the disk"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    Call open;
    if (const int called =
            sd_bus_call_method(bus.bus, kService, object.c_str(), "org.freedesktop.UDisks2.Block",
                               "OpenDevice", &open.error, &open.reply, "sa{sv}", "r", 1, "flags",
                               "i", static_cast<int32_t>(O_DIRECT));
        called < 0) {
        return std::unexpected(Refused(node, open.Why(called)));
    }
    // The number read here is still the reply's and closes with it, so it must be duplicated while
    // open is in scope. The minimum of 3 keeps the copy off the standard streams.
    int given = -1;
    if (sd_bus_message_read(open.reply, "h", &given) <= 0 || given < 0) {
        return std::unexpected(Refused(node, "udisksd sent no descriptor"));
    }
    // The reply owns its descriptor: this copy is ours.
    UniqueFd fd(::fcntl(given, F_DUPFD_CLOEXEC, 3));
    if (!fd) {
        return std::unexpected(
            Error{ErrorKind::Device, errno,
                  "cannot keep the descriptor udisks2 gave for " + node + ": " + strerror(errno)});
    }
    struct stat got {};
    // Compares device numbers, not paths, so a node that came to mean another disk during a long
    // authorization dialog is caught.
    if (::fstat(fd.Get(), &got) != 0 || !S_ISBLK(got.st_mode) || got.st_rdev != wanted.st_rdev) {
        return std::unexpected(Refused(node, "the descriptor it gave is another device's"));
    }
    // The mask drops flags such as O_DIRECT. A failed fcntl gives -1, which masks to 3 and is
    // refused too.
    if ((::fcntl(fd.Get(), F_GETFL) & O_ACCMODE) != O_RDONLY) {
        return std::unexpected(Refused(node, "the descriptor it gave is not read-only"));
    }
    return fd;
}

} // namespace vtx
