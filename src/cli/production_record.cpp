// The station's ports and its production record: which disks it takes, and one CSV row per
// bridge.
#include "cli/station.hpp"

#include "base/device_locks.hpp"
#include "base/files.hpp"
#include "base/printable.hpp"
#include "base/try.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtx::cli {

std::string HostName() {
    std::array<char, 256> name{};
    if (::gethostname(name.data(), name.size() - 1) != 0) {
        return "";
    }
    return name.data();
}

bool AtPorts(const std::vector<std::string>& patterns, const std::string& device,
             const std::string& idPath) {
    if (patterns.empty()) {
        return true;
    }
    for (const auto& pattern : patterns) {
        const std::string& subject = pattern.starts_with("/") ? device : idPath;
        if (!subject.empty() && ::fnmatch(pattern.c_str(), subject.c_str(), 0) == 0) {
            return true;
        }
    }
    return false;
}

std::string CsvField(const std::string& raw) {
    // A value a spreadsheet would take for a formula (=, +, -, @, or a tab or carriage return
    // first) is kept as text with a leading apostrophe; control characters are escaped.
    std::string text = Printable(raw);
    if (!text.empty() && std::string_view("=+-@").find(text.front()) != std::string_view::npos) {
        text.insert(text.begin(), '\'');
    }
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
        return text;
    }
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    }
    return quoted + "\"";
}

std::expected<ProductionRecord, Error> ProductionRecord::Open(const std::string& path,
                                                              std::chrono::milliseconds lockWait) {
    // Opened without waiting: a FIFO at the path would otherwise hold the station until someone
    // reads it. It is refused below, as anything but a regular file is.
    UniqueFd fd(::open(path.c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
    if (!fd) {
        return std::unexpected(Error{ErrorKind::File, errno,
                                     "cannot open the production record " + path + ": " +
                                         ErrnoText(errno) +
                                         (errno == ELOOP   ? " (a link is never followed)"
                                          : errno == ENXIO ? " (a FIFO, which it never writes)"
                                                           : "") +
                                         "; give a file of your own with --report"});
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::unexpected(Error{ErrorKind::File, EINVAL,
                                     "the production record " + path +
                                         " is not a regular file; give another with --report"});
    }
    (void)::fcntl(fd.Get(), F_SETFL, O_APPEND);
    ProductionRecord record(std::move(fd), path, lockWait);
    // The header is written by whoever finds the file empty, under the lock the rows take too
    // (without it when someone holds that past its time: the first row says so).
    const bool locked = FlockWithin(record.fd_.Get(), lockWait);
    std::expected<void, Error> header;
    if (::fstat(record.fd_.Get(), &info) == 0 && info.st_size > 0) {
        // The first line says which columns the rows of this file have.
        UniqueFd reader(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        std::string first(256, '\0');
        const ssize_t got =
            reader ? ::pread(reader.Get(), first.data(), first.size(), 0) : ssize_t{-1};
        first.resize(got > 0 ? static_cast<size_t>(got) : 0);
        first = first.substr(0, first.find('\n'));
        record.earlier_ = first == kEarlierHeader;
    } else if (::fstat(record.fd_.Get(), &info) == 0 && info.st_size == 0) {
        std::string line(kHeader);
        line += '\n';
        if (!WriteAll(record.fd_.Get(),
                      std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()))) {
            header = std::unexpected(
                Error{ErrorKind::File, errno,
                      "cannot write the production record " + path + ": " + ErrnoText(errno)});
        }
    }
    if (locked) {
        (void)::flock(record.fd_.Get(), LOCK_UN);
    }
    if (!header) {
        return std::unexpected(header.error());
    }
    return record;
}

std::expected<RecordRow, Error> ProductionRecord::Append(std::vector<std::string> fields) {
    if (earlier_ && !fields.empty()) {
        fields.pop_back();
    }
    std::string line;
    for (size_t i = 0; i < fields.size(); ++i) {
        line += (i > 0 ? "," : "") + CsvField(fields[i]);
    }
    line += "\n";
    // Without the lock the row is still whole: one write to a file opened for appending.
    RecordRow row{.locked = FlockWithin(fd_.Get(), lockWait_)};
    if (!row.locked) {
        row.holder = LockHolder(fd_.Get(), std::nullopt);
    }
    const bool written =
        WriteAll(fd_.Get(), std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    const int errnum = errno;
    if (row.locked) {
        (void)::flock(fd_.Get(), LOCK_UN);
    }
    if (!written) {
        return std::unexpected(
            Error{ErrorKind::File, errnum,
                  "cannot write the production record " + path_ + ": " + ErrnoText(errnum)});
    }
    return row;
}

} // namespace vtx::cli
