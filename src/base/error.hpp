// The one error type of the project's interfaces: what kind of failure, the errno behind it when
// there is one, and a message a user can act on (what failed, on which device or file, what next).
#pragma once

#include <cstdint>
#include <string>

namespace vtx {

enum class ErrorKind : uint8_t {
    Usage,     // the request itself is wrong (bad argument, bad image)
    File,      // a file could not be read, created or written
    Exists,    // a file that must be new already exists
    Device,    // the device could not be opened or read
    NoBridge,  // nothing answered as a bridge on the device
    Bridge,    // the bridge answered with a failure
    Busy,      // another process holds the device
    Cancelled, // the user declined
    Internal,  // should not happen; the message says what
};

struct Error {
    ErrorKind kind = ErrorKind::Internal;
    int errnum = 0; // errno when a system call failed, else 0
    std::string message;
};

} // namespace vtx
