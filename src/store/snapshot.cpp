// The snapshot of a history another user may read: a copy made aside and renamed over the old
// one, holding only the open records, their marks dropped, and what they name.
#include "store/history_store.hpp"
#include "store/store_detail.hpp"

#include "base/files.hpp"
#include "base/unique_fd.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtx {

using namespace store_detail;

std::expected<void, Error> HistoryStore::SnapshotTo(const std::filesystem::path& path) const {
    static std::atomic<unsigned> counter{0};
    const std::filesystem::path temporary =
        path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) +
                              "-" + std::to_string(counter++));
    const auto failed = [&](const std::string& what, sqlite3* db) {
        Error error = db != nullptr
                          ? StoreError(path, db, "cannot write a snapshot of")
                          : Error{ErrorKind::File, errno,
                                  "cannot " + what + " " + path.string() + ": " + ErrnoText(errno)};
        (void)::unlink(temporary.c_str());
        return std::unexpected(std::move(error));
    };
    // One snapshot at a time, from taking the copy to its rename: a copy taken earlier never
    // replaces one taken later. Only those who may open the database (root, for the machine
    // record) can take this lock, and each keeps it for moments.
    const UniqueFd source(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!source || !FlockWithin(source.Get(), std::chrono::milliseconds(kBusyTimeoutMs))) {
        const int errnum = source ? EWOULDBLOCK : errno;
        return std::unexpected(
            Error{ErrorKind::File, errnum,
                  "cannot write the snapshot " + path.string() + " of " + path_.string() + ": " +
                      (source ? "another vtxflash is writing one and did not finish in " +
                                    std::to_string(kBusyTimeoutMs / 1000) +
                                    " s; try again when it has ended"
                              : ErrnoText(errnum))});
    }
    (void)::unlink(temporary.c_str()); // a name this process alone uses
    // Made empty and private first: the directory is readable by everyone, and a lock another
    // user takes on a copy SQLite is still writing would stop the copy. Only the finished copy
    // is opened to them, and nothing writes it after that.
    if (UniqueFd made(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        !made) {
        return failed("create a snapshot beside", nullptr);
    }
    {
        Statement into(db_, "VACUUM INTO ?");
        if (!into.Ok()) {
            return failed("", db_);
        }
        into.Bind(1, temporary.string());
        if (into.Step() != SQLITE_DONE) {
            return failed("", db_);
        }
    }
    {
        sqlite3* raw = nullptr;
        const int opened = sqlite3_open_v2(temporary.c_str(), &raw,
                                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
        const std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
        if (opened != SQLITE_OK ||
            sqlite3_exec(raw,
                         "PRAGMA journal_mode=DELETE; BEGIN; DELETE FROM records WHERE open = 0; "
                         "UPDATE records SET planned = '', marked = 0, reached = -1, "
                         "reached_done = 0;",
                         nullptr, nullptr, nullptr) != SQLITE_OK ||
            // Nor the tables and texts of the records it leaves out.
            !DropUnnamed(raw, temporary) ||
            sqlite3_exec(raw, "COMMIT; VACUUM;", nullptr, nullptr, nullptr) != SQLITE_OK) {
            return failed("", raw);
        }
    }
    UniqueFd fd(::open(temporary.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fchmod(fd.Get(), 0644) != 0 || ::fsync(fd.Get()) != 0) {
        return failed("write", nullptr);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return failed("replace", nullptr);
    }
    return {};
}

} // namespace vtx
