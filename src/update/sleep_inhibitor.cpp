// logind's sleep and shutdown inhibitor, held while a flash is being changed.
#include "update/sleep_inhibitor.hpp"

#include <cstring>
#include <fcntl.h>
#include <systemd/sd-bus.h>

namespace vtx {
namespace {

// sd-bus objects released however the call ends.
struct Bus {
    sd_bus* bus = nullptr;
    ~Bus() { sd_bus_flush_close_unref(bus); }
};
struct Reply {
    sd_bus_message* message = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    ~Reply() {
        sd_bus_message_unref(message);
        sd_bus_error_free(&error);
    }
};

} // namespace

SleepInhibitor::SleepInhibitor(const std::string& why) {
    Bus bus;
    if (const int opened = sd_bus_open_system(&bus.bus); opened < 0) {
        whyNot_ = std::string("the system bus could not be reached: ") + std::strerror(-opened);
        return;
    }
    // logind answers at once or not at all; a bus that stalls does not hold up the update long.
    (void)sd_bus_set_method_call_timeout(bus.bus, 5'000'000);
    Reply reply;
    const int called = sd_bus_call_method(
        bus.bus, "org.freedesktop.login1", "/org/freedesktop/login1",
        "org.freedesktop.login1.Manager", "Inhibit", &reply.error, &reply.message, "ssss",
        "sleep:shutdown", "vtxflash", why.c_str(), "block");
    if (called < 0) {
        whyNot_ = std::string("logind did not grant it: ") +
                  (reply.error.message != nullptr ? reply.error.message : std::strerror(-called));
        return;
    }
    int fd = -1;
    if (const int read = sd_bus_message_read(reply.message, "h", &fd); read < 0) {
        whyNot_ = std::string("logind's answer could not be read: ") + std::strerror(-read);
        return;
    }
    // The descriptor belongs to the message; the copy is ours until Release.
    fd_ = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!fd_) {
        whyNot_ = std::string("its descriptor could not be kept: ") + std::strerror(errno);
    }
}

} // namespace vtx
