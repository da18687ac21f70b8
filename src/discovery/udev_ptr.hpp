// Owners for libudev's reference-counted objects, and its optional strings as text. Internal to
// the discovery layer.
#pragma once

#include <libudev.h>
#include <memory>
#include <string>

namespace vtx {

struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T> using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// libudev answers a missing property or attribute with a null pointer: empty text.
inline std::string UdevText(const char* value) {
    return value != nullptr ? value : "";
}

} // namespace vtx
