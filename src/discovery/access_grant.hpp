// The access grant: read access to a disk's node for the user who runs the tool, through sudo
// and setfacl, with the password handed over a pipe and kept in locked memory meanwhile.
#pragma once

#include "base/error.hpp"

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unistd.h>

namespace vtx {

// A page of memory that is locked (never swapped), left out of core dumps, and wiped when its
// contents are replaced and when it goes.
class SecretBuffer {
  public:
    SecretBuffer();
    ~SecretBuffer();
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;

    // False when the page could not be had; a secret is then never stored.
    [[nodiscard]] bool Usable() const { return page_ != nullptr; }
    [[nodiscard]] size_t Capacity() const { return Usable() ? size_ : 0; }
    void Assign(std::string_view secret); // at most Capacity() bytes; wipes what was there
    void Wipe();
    [[nodiscard]] std::string_view View() const {
        return {static_cast<const char*>(page_), length_};
    }

  private:
    void* page_ = nullptr;
    size_t size_ = 0;
    size_t length_ = 0;
};

class AccessGrant {
  public:
    static constexpr size_t kLongestPassword = 39;

    // uid: the user who gets read access; by default the real user of the process.
    explicit AccessGrant(uid_t uid = ::getuid());

    // True when the process cannot open disks by itself (it does not run as root).
    [[nodiscard]] static bool Needed();

    // Stores the password for later grants, wiping the one before. A password of 40 bytes or
    // more is refused and the one before is kept.
    [[nodiscard]] std::expected<void, Error> SetPassword(std::string_view password);

    // Runs `sudo -S -k -p "" setfacl -m u:<uid>:r <node>` without a shell, writes the password
    // and a line end to its standard input, closes it and waits. What sudo prints reaches the
    // process's own output. Gives sudo's exit status, 0 without running anything when no grant is
    // needed, -1 when sudo could not be started.
    int Grant(const std::string& node);

  private:
    uid_t uid_;
    SecretBuffer password_;
};

} // namespace vtx
