// Whole-file helpers: a new file that appears complete or not at all, and bounded reads of
// regular files.
#pragma once

#include "base/error.hpp"
#include "base/unique_fd.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace vtx {

// A file under construction that appears at its path only when Commit() succeeds: written unnamed
// (or under a hidden temporary name, removed on every way out) and linked to its path at the end.
// An existing file, link or directory at the path is never replaced (ErrorKind::Exists).
class NewFile {
  public:
    // `what` names the file in messages ("backup").
    [[nodiscard]] static std::expected<NewFile, Error> Create(const std::string& path,
                                                              const std::string& what);
    NewFile(NewFile&& other) noexcept;
    NewFile& operator=(NewFile&&) = delete;
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;
    ~NewFile();

    [[nodiscard]] int Fd() const { return fd_.Get(); }
    // Syncs and links the file to its path.
    [[nodiscard]] std::expected<void, Error> Commit();
    // The error for a failed write to Fd().
    [[nodiscard]] Error WriteError(int errnum) const;

  private:
    NewFile(UniqueFd fd, std::string path, std::string temporary, std::string what);
    UniqueFd fd_;
    std::string path_;
    std::string temporary_; // empty when the file is unnamed
    std::string what_;
};

// Creates path with bytes as its whole contents, through NewFile: path holds all of them or
// nothing. mode is the file's, whatever the umask widens (a backup of a flash is its owner's
// alone: 0600).
[[nodiscard]] std::expected<void, Error> WriteNewFile(const std::string& path,
                                                      std::span<const uint8_t> bytes,
                                                      const std::string& what, mode_t mode = 0644);

// True when both paths name one file: the same path, or two names (a link, another path) of one
// existing file.
[[nodiscard]] bool SameFile(const std::string& a, const std::string& b);

// Takes an exclusive flock on fd within wait, looking every 10 ms; false when the wait passed (or
// the kernel refused). For locks their holders keep for moments: a longer hold is not waited out.
[[nodiscard]] bool FlockWithin(int fd, std::chrono::milliseconds wait);

// Writes all of bytes to fd, retrying short writes and EINTR.
[[nodiscard]] bool WriteAll(int fd, std::span<const uint8_t> bytes);

struct FileContents {
    std::vector<uint8_t> bytes; // at most the limit given
    uint64_t size = 0;          // the file's whole size
};

// Reads a regular file, at most `limit` bytes of it; anything else (directory, FIFO, device) is
// refused before a byte is read, so an endless or blocking source can never hang or grow a read.
// `what` names the file in messages ("image").
[[nodiscard]] std::expected<FileContents, Error>
ReadRegularFile(const std::string& path, uint64_t limit, const std::string& what);

// A private, sealed in-memory copy of bytes (a memfd): what is read through it can no longer
// change, whatever happens to the file it came from. The descriptor is positioned at 0.
[[nodiscard]] std::expected<UniqueFd, Error> SealedCopy(std::span<const uint8_t> bytes);

// Whether the caller or root owns the file: nothing another user could have put there.
[[nodiscard]] bool OwnedByCallerOrRoot(const struct stat& info);
// Whether the caller or root owns the file and its owner alone may write it: what the tools trust
// to say what is written to a bridge.
[[nodiscard]] bool TrustedByCaller(const struct stat& info);
// "belongs to user N with mode 0644": how a refused file's owner and rights are said.
[[nodiscard]] std::string OwnerAndMode(const struct stat& info);

// strerror as a std::string, thread-safe.
[[nodiscard]] std::string ErrnoText(int errnum);

// Makes sure descriptors 0, 1 and 2 are open, on /dev/null where one was closed, so that a file
// the program opens later never becomes its standard output or error (and receives its console
// text). Every binary calls it first thing. False when /dev/null cannot be opened.
bool OpenStandardDescriptors();

} // namespace vtx
