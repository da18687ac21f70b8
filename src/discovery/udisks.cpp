// Block.OpenDevice over sd-bus: the same D-Bus library the update layer uses for logind, so the
// tools link one (the window adds no Qt DBus: it opens disks through this layer like the CLI).
#include "discovery/udisks.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <thread>
#include <unistd.h>

namespace vtx {
namespace {

constexpr const char* kService = "org.freedesktop.UDisks2";
constexpr uint64_t kPingMicros = 1'000'000;
// OpenDevice may wait for a person to answer the desktop's authorization dialog.
constexpr uint64_t kOpenMicros = 300'000'000;
constexpr uint64_t kResolveMicros = 10'000'000;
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

// A call whose reply (or error) has not come yet; the reply lands in the caller's Call.
struct Pending {
    Call& call;
    bool done = false;
};

int OnReply(sd_bus_message* reply, void* userdata, sd_bus_error* /*unused*/) {
    auto* pending = static_cast<Pending*>(userdata);
    pending->done = true;
    if (sd_bus_message_is_method_error(reply, nullptr) != 0) {
        (void)sd_bus_error_copy(&pending->call.error, sd_bus_message_get_error(reply));
    } else {
        pending->call.reply = sd_bus_message_ref(reply);
    }
    return 0;
}

// A method call that waits for its reply at most timeoutMicros, and never past a stop: the wait
// looks at the stop descriptor every tenth of a second at least. append adds the arguments.
// Gives what sd_bus_call gives (-ECANCELED for a stop), the reply or the error in call.
template <class Append>
int CallMethod(sd_bus* bus, int stop, const char* path, const char* interface, const char* member,
               uint64_t timeoutMicros, Call& call, Append&& append) {
    sd_bus_message* raw = nullptr;
    if (const int made =
            sd_bus_message_new_method_call(bus, &raw, kService, path, interface, member);
        made < 0) {
        return made;
    }
    const std::unique_ptr<sd_bus_message, sd_bus_message* (*)(sd_bus_message*)> message(
        raw, sd_bus_message_unref);
    if (const int appended = append(raw); appended < 0) {
        return appended;
    }
    Pending pending{call};
    sd_bus_slot* rawSlot = nullptr;
    if (const int sent = sd_bus_call_async(bus, &rawSlot, raw, OnReply, &pending, timeoutMicros);
        sent < 0) {
        return sent;
    }
    // Dropping the slot cancels the call: its reply, if it ever comes, is ignored.
    const std::unique_ptr<sd_bus_slot, sd_bus_slot* (*)(sd_bus_slot*)> slot(rawSlot,
                                                                            sd_bus_slot_unref);
    while (!pending.done) {
        const int processed = sd_bus_process(bus, nullptr);
        if (processed < 0) {
            return processed;
        }
        if (processed > 0) {
            continue;
        }
        pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                         {stop, POLLIN, 0}};
        (void)::poll(fds, stop >= 0 ? 2 : 1, 100);
        if (stop >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            return -ECANCELED;
        }
    }
    return sd_bus_error_is_set(&call.error) != 0 ? -EIO : 1;
}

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

BusStop::BusStop() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        read_.Reset(ends[0]);
        write_.Reset(ends[1]);
    }
}

void BusStop::Stop() {
    write_ = UniqueFd(); // the read end now reads as at its end: readable for good
}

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

std::expected<UniqueFd, Error> OpenThroughUdisks(const std::string& node, int stopFd) {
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
        if (const int called = CallMethod(
                bus.bus, stopFd, "/org/freedesktop/UDisks2/Manager",
                "org.freedesktop.UDisks2.Manager", "ResolveDevice", kResolveMicros, resolve,
                [&](sd_bus_message* m) {
                    return sd_bus_message_append(m, "a{sv}a{sv}", 1, "path", "s", node.c_str(), 0);
                });
            called < 0) {
            return std::unexpected(Refused(node, called == -ECANCELED ? "stopped while waiting"
                                                                      : resolve.Why(called)));
        }
        const char* found = nullptr;
        if (sd_bus_message_enter_container(resolve.reply, 'a', "o") >= 0 &&
            sd_bus_message_read(resolve.reply, "o", &found) > 0 && found != nullptr) {
            object = found;
            break;
        }
        if (std::chrono::steady_clock::now() >= end) {
            return std::unexpected(Refused(node, "udisksd does not know the disk"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    Call open;
    if (const int called =
            CallMethod(bus.bus, stopFd, object.c_str(), "org.freedesktop.UDisks2.Block",
                       "OpenDevice", kOpenMicros, open,
                       [](sd_bus_message* m) {
                           return sd_bus_message_append(m, "sa{sv}", "r", 1, "flags", "i",
                                                        static_cast<int32_t>(O_DIRECT));
                       });
        called < 0) {
        return std::unexpected(Refused(node, called == -ECANCELED
                                                 ? "stopped while waiting for the authorization"
                                                 : open.Why(called)));
    }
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
    if (::fstat(fd.Get(), &got) != 0 || !S_ISBLK(got.st_mode) || got.st_rdev != wanted.st_rdev) {
        return std::unexpected(Refused(node, "the descriptor it gave is another device's"));
    }
    if ((::fcntl(fd.Get(), F_GETFL) & O_ACCMODE) != O_RDONLY) {
        return std::unexpected(Refused(node, "the descriptor it gave is not read-only"));
    }
    return fd;
}

} // namespace vtx
