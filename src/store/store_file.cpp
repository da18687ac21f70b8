// The database file's checks: never a link, never a file another user could have written, the
// mode asked for whatever the umask.
#include "store/store_detail.hpp"

#include "base/files.hpp"
#include "base/try.hpp"
#include "base/unique_fd.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtx::store_detail {
namespace {

// A history another user could have written is never trusted: its records name the backups that
// restore writes to a bridge. The file (and its -wal and -shm beside it) must belong to the caller
// or to root and be writable by its owner alone.
std::expected<void, Error> TrustedFile(const std::filesystem::path& path, const struct stat& info) {
    if (!TrustedByCaller(info)) {
        return std::unexpected(Error{
            ErrorKind::File, EPERM,
            "the history database " + path.string() + " " + OwnerAndMode(info) +
                ": another user may have written it, so nothing in it is trusted; check it, then " +
                (!OwnedByCallerOrRoot(info) ? "move it away" : "make it yours alone (chmod go-w)") +
                "; nothing was changed"});
    }
    return {};
}

std::expected<void, Error> TrustedCompanions(const std::filesystem::path& path) {
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::filesystem::path companion = path.string() + suffix;
        struct stat info {};
        if (::lstat(companion.c_str(), &info) == 0) {
            if (!S_ISREG(info.st_mode)) {
                return std::unexpected(
                    Error{ErrorKind::File, EINVAL,
                          companion.string() + " is not a regular file; move it away"});
            }
            if (auto trusted = TrustedFile(companion, info); !trusted) {
                return trusted;
            }
        }
    }
    return {};
}

// Takes read rights from everyone but the owner, on the database and its -wal and -shm.
std::expected<void, Error> MakePrivate(const std::filesystem::path& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::string file = path.string() + suffix;
        UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!fd) {
            if (errno == ENOENT && *suffix != '\0') {
                continue;
            }
            return std::unexpected(
                Error{ErrorKind::File, errno,
                      "cannot make " + file + " private: " + ErrnoText(errno) + "; chmod 0600 it"});
        }
        struct stat info {};
        if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            ::fchmod(fd.Get(), info.st_mode & 0700) != 0) {
            return std::unexpected(
                Error{ErrorKind::File, errno,
                      "cannot make " + file + " private: " + ErrnoText(errno) + "; chmod 0600 it"});
        }
    }
    return {};
}

} // namespace

std::string UriPath(const std::filesystem::path& path) {
    std::string uri = "file:";
    for (const char c : path.string()) {
        if (c == '%' || c == '?' || c == '#' || static_cast<unsigned char>(c) < 0x21 ||
            static_cast<unsigned char>(c) >= 0x7F) {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            uri += escaped;
        } else {
            uri += c;
        }
    }
    return uri;
}

// Makes the database file when it is missing, with the mode asked for whatever the umask, and
// refuses a link or anything but a regular file at the path, or one another user could have
// written. SQLite gives its -wal and -shm files the database file's mode.
std::expected<void, Error> PrepareFile(const std::filesystem::path& path, StoreAccess access,
                                       StoreVisibility visibility) {
    const mode_t mode = visibility == StoreVisibility::Private ? 0600 : 0644;
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        if (S_ISLNK(info.st_mode)) {
            return std::unexpected(Error{ErrorKind::File, ELOOP,
                                         "the history database " + path.string() +
                                             " is a symbolic link, which is never followed; "
                                             "remove the link"});
        }
        if (!S_ISREG(info.st_mode)) {
            return std::unexpected(Error{ErrorKind::File, EINVAL,
                                         "the history database " + path.string() +
                                             " is not a regular file; move it away"});
        }
        VTX_TRY_VOID(TrustedFile(path, info));
        if (access == StoreAccess::Snapshot) {
            return {}; // read without its companions, which it never has
        }
        if (access == StoreAccess::ReadWrite && visibility == StoreVisibility::Private &&
            info.st_uid == ::geteuid() && (info.st_mode & 044) != 0) {
            // Made readable by others by an earlier version: a history names backups and
            // holds tables, and a reader of its lock file could hold up its writer.
            VTX_TRY_VOID(MakePrivate(path));
        }
        return TrustedCompanions(path);
    }
    if (errno != ENOENT || access != StoreAccess::ReadWrite) {
        return std::unexpected(
            Error{ErrorKind::File, errno,
                  "cannot read the history database " + path.string() + ": " + ErrnoText(errno)});
    }
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        if (errno == EEXIST) {
            return PrepareFile(path, access, visibility); // another process made it just now
        }
        return std::unexpected(Error{ErrorKind::File, errno,
                                     "cannot create the history database " + path.string() + ": " +
                                         ErrnoText(errno) + "; check the directory's permissions"});
    }
    (void)::fchmod(fd.Get(), mode);
    return {};
}

} // namespace vtx::store_detail
