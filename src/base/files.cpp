// New files that appear whole, bounded reads of regular files and sealed in-memory copies.
#include "base/files.hpp"
#include "base/try.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string_view>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace vtx {
namespace {

// Gives "." for "a.bin", "/" for "/a.bin" and "/x" for "/x/a.bin". NewFile::Create makes its file
// in this directory because a hard link cannot cross file systems.
std::string Directory(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

Error FileError(ErrorKind kind, int errnum, std::string message) {
    return Error{kind, errnum, std::move(message)};
}

// The text begins with its own separator so that StepError can append it as it is; an errno
// without useful advice, such as EIO, adds nothing.
std::string Advice(int errnum) {
    switch (errnum) {
    case EACCES:
    case EPERM:
        return "; choose a path you may write to";
    case ENOSPC:
    case EDQUOT:
        return "; free some space or choose another file system";
    case ENAMETOOLONG:
    case ELOOP:
    case ENOENT:
    case ENOTDIR:
        return "; choose another path";
    default:
        return "";
    }
}

// Links the complete file open at fd to path without replacing anything there.
int LinkUnnamed(int fd, const std::string& path) {
    // An unnamed file has no path to link from, so its /proc entry serves as one;
    // AT_SYMLINK_FOLLOW makes linkat link the file behind that entry and not the entry itself. The
    // result is 0 or the errno, with EEXIST when the name is taken.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0
                                                                                            : errno;
}

} // namespace

bool OwnedByCallerOrRoot(const struct stat& info) {
    return info.st_uid == ::geteuid() || info.st_uid == 0;
}

bool TrustedByCaller(const struct stat& info) {
    return OwnedByCallerOrRoot(info) && (info.st_mode & 022) == 0;
}

std::string OwnerAndMode(const struct stat& info) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return "belongs to user " + std::to_string(info.st_uid) + " with mode " + mode;
}

std::string ErrnoText(int errnum) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be in buffer.
    return ::strerror_r(errnum, buffer, sizeof buffer);
}

// A new descriptor takes the lowest free number. With 0, 1 or 2 closed, a file opened later could
// land there and receive what is printed to stdout or stderr, so this has to run before other
// files are opened.
bool OpenStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is taken: this one, since those below it are open.
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        // Covers a failed open (-1) and a descriptor with another number, which is closed again
        // because it does not fill the gap.
        if (opened != fd) {
            if (opened >= 0) {
                ::close(opened);
            }
            return false;
        }
    }
    return true;
}

bool FlockWithin(int fd, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (RetryOnEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// A write may take only part of the bytes, so the loop goes on from where the last one stopped. An
// empty span succeeds without a write. On false, errno tells why, and some of the bytes may
// already be in the file.
bool WriteAll(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n =
            RetryOnEintr([&] { return ::write(fd, bytes.data() + done, bytes.size() - done); });
        if (n <= 0) {
            // A write that returns 0 sets no errno; without this the caller would report a stale
            // one.
            if (n == 0) {
                errno = EIO;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

namespace {

Error ExistsError(const std::string& path, const std::string& what) {
    return FileError(ErrorKind::Exists, EEXIST,
                     what + " " + path + " exists; choose a new path (a " + what +
                         " never replaces a file)");
}

// With step "creating", what "backup" and EACCES, the text reads "creating backup /x/a.bin failed:
// Permission denied; choose a path you may write to".
Error StepError(const char* step, const std::string& path, const std::string& what, int errnum) {
    return FileError(ErrorKind::File, errnum,
                     std::string(step) + " " + what + " " + path + " failed: " + ErrnoText(errnum) +
                         Advice(errnum));
}

} // namespace

// An empty temporary marks an unnamed file; Commit and the destructor both go by it.
NewFile::NewFile(UniqueFd fd, std::string path, std::string temporary, std::string what)
    : fd_(std::move(fd)), path_(std::move(path)), temporary_(std::move(temporary)),
      what_(std::move(what)) {}

// A moved-from string need not be empty, so exchange clears it explicitly. Otherwise the source's
// destructor could unlink the temporary that the new object still has to link.
NewFile::NewFile(NewFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)),
      temporary_(std::exchange(other.temporary_, {})), what_(std::move(other.what_)) {}

// Runs after a successful Commit too: the final name is a second link to the same file, so only
// the hidden name goes. An unnamed file that was never linked vanishes when its descriptor closes.
NewFile::~NewFile() {
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
    }
}

// Nothing appears under path until Commit. The check here only reports a taken name early, before
// the caller writes any data; the link in Commit decides. Since lstat does not follow links, a
// dangling symlink counts as existing.
std::expected<NewFile, Error> NewFile::Create(const std::string& path, const std::string& what) {
    if (path.empty()) {
        return std::unexpected(
            FileError(ErrorKind::Usage, EINVAL, "no path given for the " + what));
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        return std::unexpected(ExistsError(path, what));
    }
    // ENOENT also comes back when the parent directory is missing; the open below then fails and
    // reports that.
    if (errno != ENOENT) {
        return std::unexpected(StepError("creating", path, what, errno));
    }
    const std::string directory = Directory(path);
    // Unnamed first: nothing is visible at all until the link.
    UniqueFd fd(::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644));
    if (fd) {
        return NewFile(std::move(fd), path, "", what);
    }
    // Only these errors lead to the named fallback. Others, such as EACCES or ENOSPC, are reported
    // at once.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return std::unexpected(StepError("creating", path, what, errno));
    }
    // The file system has no unnamed files: a hidden temporary name, linked to the final name
    // exclusively at the end.
    std::string temporary = directory + "/." + path.substr(path.rfind('/') + 1) + ".partial-" +
                            std::to_string(::getpid());
    // For "/d/new.bin" and process 42 the name is "/d/.new.bin.partial-42". O_EXCL makes a
    // leftover of that name an error, so its contents are never reused.
    fd.Reset(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        return std::unexpected(StepError("creating", path, what, errno));
    }
    return NewFile(std::move(fd), path, std::move(temporary), what);
}

Error NewFile::WriteError(int errnum) const {
    return StepError("writing", path_, what_, errnum);
}

// The data is synced before the name is made, so a failed sync leaves nothing at path. Call it
// once, after the last write.
std::expected<void, Error> NewFile::Commit() {
    if (::fsync(fd_.Get()) != 0) {
        return std::unexpected(WriteError(errno));
    }
    // Both ways make a hard link, which fails on an existing name, where rename would replace it.
    const int linkError = temporary_.empty()
                              ? LinkUnnamed(fd_.Get(), path_)
                              : (::link(temporary_.c_str(), path_.c_str()) == 0 ? 0 : errno);
    // Another process can take the name between Create and this point.
    if (linkError == EEXIST) {
        return std::unexpected(ExistsError(path_, what_));
    }
    if (linkError != 0) {
        return std::unexpected(StepError("creating", path_, what_, linkError));
    }
    return {};
}

std::expected<void, Error> WriteNewFile(const std::string& path, std::span<const uint8_t> bytes,
                                        const std::string& what, mode_t mode) {
    auto file = VTX_TRY(NewFile::Create(path, what));
    if (::fchmod(file.Fd(), mode) != 0 || !WriteAll(file.Fd(), bytes)) {
        return std::unexpected(file.WriteError(errno));
    }
    return file.Commit();
}

// Different spellings, symlinks and hard links of one file all match. A path that cannot be
// examined compares as different, without an exception, unless the two strings are equal.
bool SameFile(const std::string& a, const std::string& b) {
    std::error_code error;
    return a == b || std::filesystem::equivalent(a, b, error);
}

// Reads at most limit bytes but reports the full size, so a caller can tell that a file was cut:
// 100000 bytes with a limit of 4096 give 4096 bytes and size 100000.
std::expected<FileContents, Error> ReadRegularFile(const std::string& path, uint64_t limit,
                                                   const std::string& what) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        // Saved first, because building the message may change errno.
        const int errnum = errno;
        return std::unexpected(FileError(ErrorKind::File, errnum,
                                         "cannot open " + what + " " + path + ": " +
                                             ErrnoText(errnum) +
                                             (errnum == ENOENT ? "; check the path" : "")));
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) {
        const int errnum = errno;
        return std::unexpected(
            FileError(ErrorKind::File, errnum,
                      "cannot read " + what + " " + path + ": " + ErrnoText(errnum)));
    }
    // The type comes from the open descriptor, so the file checked is the file read, even if path
    // is replaced meanwhile.
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(FileError(ErrorKind::Usage, 0,
                                         what + " " + path + " is " +
                                             (S_ISDIR(info.st_mode)    ? "a directory"
                                              : S_ISFIFO(info.st_mode) ? "a pipe"
                                              : S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)
                                                  ? "a device"
                                                  : "not a regular file") +
                                             "; give the " + what + " file itself"));
    }
    FileContents contents;
    contents.size = static_cast<uint64_t>(info.st_size);
    // The minimum is taken in 64 bits, before the narrowing to size_t.
    contents.bytes.resize(static_cast<size_t>(std::min<uint64_t>(limit, contents.size)));
    size_t done = 0;
    while (done < contents.bytes.size()) {
        const ssize_t n =
            ::read(fd.Get(), contents.bytes.data() + done, contents.bytes.size() - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n < 0) {
            const int errnum = errno;
            return std::unexpected(
                FileError(ErrorKind::File, errnum,
                          "reading " + what + " " + path + " failed: " + ErrnoText(errnum)));
        }
        if (n == 0) {
            break; // shrank since fstat
        }
        done += static_cast<size_t>(n);
    }
    // If fstat gave 5000 bytes and reading ended at 3000, size becomes 3000. A read that merely
    // stopped at the limit keeps the size from fstat.
    if (done < contents.bytes.size()) {
        contents.size = done; // the file shrank while it was read
    }
    contents.bytes.resize(done);
    return contents;
}

// The copy lives in memory, apart from the source file, so later changes to that file do not reach
// it. The caller owns the descriptor.
std::expected<UniqueFd, Error> SealedCopy(std::span<const uint8_t> bytes) {
    UniqueFd fd(::memfd_create("vtx-image", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) {
        const int errnum = errno;
        return std::unexpected(
            FileError(ErrorKind::Internal, errnum,
                      "cannot make a private copy of the image: " + ErrnoText(errnum)));
    }
    // The order matters: F_SEAL_WRITE refuses every later write, so the bytes go in first.
    // F_SEAL_SEAL then fixes the set of seals, and the rewind lets a reader start at byte 0, since
    // writing left the offset at the end.
    if (!WriteAll(fd.Get(), bytes) ||
        ::fcntl(fd.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
            0 ||
        ::lseek(fd.Get(), 0, SEEK_SET) != 0) {
        const int errnum = errno;
        return std::unexpected(
            FileError(ErrorKind::Internal, errnum,
                      "cannot make a private copy of the image: " + ErrnoText(errnum)));
    }
    return fd;
}

} // namespace vtx
