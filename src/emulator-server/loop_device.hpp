// A loop block device attached read-only with direct I/O over a file, detached on destruction.
#pragma once

#include "base/error.hpp"

#include <expected>
#include <optional>
#include <string>

namespace vtx::emu {

class LoopDevice {
  public:
    // Attaches a free loop device to backingPath with 512-byte logical blocks and direct I/O.
    // With `number`, that loop device and no other, as the next bridge at a station's port gets
    // the node of the one before it: created when missing, waited for (up to 10 s) while the last
    // user of the node lets it go.
    [[nodiscard]] static std::expected<LoopDevice, Error>
    Attach(const std::string& backingPath, std::optional<int> number = std::nullopt);

    LoopDevice(LoopDevice&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    LoopDevice& operator=(LoopDevice&&) = delete;
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;
    ~LoopDevice() { Detach(); }

    // Detaches now; the kernel finishes the detach once the last opener closes the device.
    void Detach();
    [[nodiscard]] const std::string& Path() const { return path_; }
    [[nodiscard]] bool DirectIo() const;

  private:
    explicit LoopDevice(std::string path) : path_(std::move(path)) {}
    std::string path_;
};

} // namespace vtx::emu
