// Recording and reading traces of the sector-read seam.
#include "trace/trace.hpp"

#include "base/files.hpp"
#include "base/try.hpp"
#include "base/unique_fd.hpp"
#include "protocol/ack.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtx {
namespace {

// Writes and reads back the text form of a trace. On the writing side TracingReader passes each
// read to the reader it wraps and hands the result to TraceFile, which turns it into one line
// under a mutex. On the reading side TraceReader::Open checks the first line, then Next parses one
// line after another until it has a record to return. Both sides keep the same running state, the
// time so far, the device ids and the last acknowledgement per device, because a line holds only
// what changed since an earlier one.
constexpr char kHex[] = "0123456789abcdef";

// Takes digits of either case, though kHex writes lower case only. -1 marks any other character,
// so callers must test the sign before they combine two digits.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Splits off at most most - 1 fields at single spaces and leaves the remainder whole as the last
// one. With most = 5, "120 M 1 wait-out after 500 ms" gives "120", "M", "1", "wait-out" and "after
// 500 ms". Two spaces in a row or one at the end make an empty field. The views point into the
// caller's line and die with it.
std::vector<std::string_view> Fields(std::string_view line, size_t most) {
    std::vector<std::string_view> fields;
    while (!line.empty() && fields.size() + 1 < most) {
        const size_t space = line.find(' ');
        fields.push_back(line.substr(0, space));
        if (space == std::string_view::npos) {
            return fields;
        }
        line.remove_prefix(space + 1);
    }
    fields.push_back(line); // the rest, spaces and all
    return fields;
}

template <typename T> bool Number(std::string_view text, T& value, int base) {
    // from_chars stops quietly at the first character that does not fit, so the end is compared
    // too: "12x" is refused rather than read as 12. A value too large for T comes back as an
    // error, and base 16 takes no "0x" in front.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

} // namespace

std::string TraceField(std::string_view text) {
    std::string field;
    for (const char c : text) {
        // A char may be signed; without the cast a byte such as 0xE9 would be negative, pass for a
        // control character and index kHex below zero.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7F || c == '%') {
            field += '%';
            field += kHex[byte >> 4U];
            field += kHex[byte & 0xFU];
        } else {
            field += c;
        }
    }
    // A lone "%" stands for the empty text. It can't be mistaken for a real percent sign, since
    // that is written as "%25".
    return field.empty() ? "%" : field; // never an empty field
}

std::string FromTraceField(std::string_view field) {
    if (field == "%") {
        return "";
    }
    std::string text;
    for (size_t i = 0; i < field.size(); ++i) {
        // A percent sign without two hexadecimal digits after it is kept as it stands, so "50%zz"
        // comes back unchanged, while "a%20b" becomes "a b".
        if (field[i] == '%' && i + 2 < field.size() && HexValue(field[i + 1]) >= 0 &&
            HexValue(field[i + 2]) >= 0) {
            text += static_cast<char>(HexValue(field[i + 1]) * 16 + HexValue(field[i + 2]));
            i += 2;
        } else {
            text += field[i];
        }
    }
    return text;
}

std::expected<std::shared_ptr<TraceFile>, Error>
TraceFile::Create(const std::string& path, const std::vector<std::string>& header) {
    // New, never through a link another user made, readable by its owner alone: a trace holds
    // what the bridge answered.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        // Saved first, because building the message allocates and may change errno before it is
        // used.
        const int errnum = errno;
        return std::unexpected(
            Error{.kind = errnum == EEXIST ? ErrorKind::Exists : ErrorKind::File,
                  .errnum = errnum,
                  .message = "cannot create the trace " + path + ": " + ErrnoText(errnum) +
                             (errnum == EEXIST ? "; it exists (or is a link): name a new file"
                                               : "; name a file in a directory you can write")});
    }
    // Until fdopen succeeds the descriptor still belongs to fd, which closes it on the error
    // return. Afterwards the stream owns it, so fd must let go or it would be closed twice.
    std::FILE* file = ::fdopen(fd.Get(), "w");
    if (file == nullptr) {
        return std::unexpected(Error{
            .kind = ErrorKind::File, .errnum = errno, .message = "cannot write the trace " + path});
    }
    (void)fd.Release();
    // Line by line: a run that is killed keeps every exchange up to its end.
    std::setvbuf(file, nullptr, _IOLBF, 1 << 16);
    // The constructor is private, so make_shared can't reach it. From here the TraceFile owns the
    // stream and its destructor closes it.
    auto trace = std::shared_ptr<TraceFile>(new TraceFile(file, path));
    std::scoped_lock lock(trace->mutex_);
    std::fprintf(file, "%.*s\n", static_cast<int>(kTraceMagic.size()), kTraceMagic.data());
    for (const auto& line : header) {
        std::fprintf(file, "# %s\n", line.c_str());
    }
    return trace;
}

TraceFile::~TraceFile() {
    std::fclose(file_);
}

void TraceFile::Line(const std::string& text) {
    // The difference is taken between whole microseconds since the start, not between two rounded
    // intervals, so rounding errors don't add up over a long trace. Lines written 1500 and 1750
    // microseconds after the start carry 1500 and 250.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start_)
                            .count();
    std::fprintf(file_, "%lld %s\n", static_cast<long long>(micros - lastMicros_), text.c_str());
    lastMicros_ = micros;
}

std::string TraceFile::Id(const std::string& device) {
    const auto known = ids_.find(device);
    if (known != ids_.end()) {
        return known->second;
    }
    // Ids count up from 1 in the order devices first appear. Callers build their line with Id
    // before Line prints it, so the "D" line lands in the file ahead of the first record that uses
    // the id.
    const std::string id = std::to_string(ids_.size() + 1);
    ids_[device] = id;
    std::fprintf(file_, "D %s %s\n", id.c_str(), TraceField(device).c_str());
    return id;
}

void TraceFile::Read(const std::string& device, uint32_t lba, bool ok,
                     std::span<const uint8_t, kSectorSize> bytes) {
    char number[16];
    std::snprintf(number, sizeof number, "%x", lba);
    std::scoped_lock lock(mutex_);
    // A failed read is written with its LBA only, even at ACK_LBA: its bytes mean nothing and must
    // not become the sector that a later "=" refers to.
    if (!ok || lba != ACK_LBA) {
        Line(std::string(ok ? "R " : "F ") + Id(device) + " " + number);
        return;
    }
    // Polling mostly reads the same sector again, so a repeat is written as "=" instead of 1,024
    // digits. The comparison is per device, as TraceReader resolves "=" per device; the two must
    // stay in step.
    const auto last = lastAck_.find(device);
    if (last != lastAck_.end() && std::equal(bytes.begin(), bytes.end(), last->second.begin())) {
        Line("A " + Id(device) + " =");
        return;
    }
    std::copy(bytes.begin(), bytes.end(), lastAck_[device].begin());
    std::string hex;
    hex.reserve(2 * kSectorSize);
    for (const uint8_t b : bytes) {
        hex += kHex[b >> 4U];
        hex += kHex[b & 0xFU];
    }
    Line("A " + Id(device) + " " + hex);
}

void TraceFile::Comment(std::string_view text) {
    std::string clean(text);
    // A newline in the text would start a line of its own, which the reader would take for a
    // record.
    std::replace(clean.begin(), clean.end(), '\n', ' ');
    std::scoped_lock lock(mutex_);
    std::fputs(("# " + clean + "\n").c_str(), file_);
    std::fflush(file_);
}

void TraceFile::Mark(const std::string& device, std::string_view kind, std::string_view text) {
    std::string clean(text);
    std::replace(clean.begin(), clean.end(), '\n', ' ');
    std::scoped_lock lock(mutex_);
    // The kind is encoded because it must stay one field; the text is the last field and may keep
    // its spaces.
    Line("M " + Id(device) + " " + TraceField(kind) + " " + clean);
}

bool TracingReader::ReadSector(uint32_t lba, std::span<uint8_t, kSectorSize> out) {
    const bool ok = inner_->ReadSector(lba, out);
    // Recorded after the inner read returns, so the time in the trace is that of the read's end.
    // The caller gets the inner reader's result unchanged.
    trace_->Read(device_, lba, ok, out);
    return ok;
}

void TracingReader::Mark(std::string_view kind, std::string_view text) {
    trace_->Mark(device_, kind, text);
}

ReaderWrap TraceInto(std::shared_ptr<TraceFile> trace) {
    // The returned function and each reader it makes share the trace, so the file stays open until
    // the last of them is gone.
    return [trace = std::move(trace)](std::unique_ptr<SectorReader> reader,
                                      const std::string& device) -> std::unique_ptr<SectorReader> {
        return std::make_unique<TracingReader>(std::move(reader), device, trace);
    };
}

namespace {

// One line of at most kLongestTraceLine bytes into text; false at the end of the file, and
// `tooLong` set when a line goes on past the bound.
bool BoundedLine(std::istream& in, std::string& text, bool& tooLong) {
    text.clear();
    tooLong = false;
    for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
        if (c == '\n') {
            return true;
        }
        // Tested only after the newline check, so a line of exactly kLongestTraceLine bytes still
        // passes. The result is true here as well: callers must look at tooLong before they use
        // the text.
        if (text.size() == kLongestTraceLine) {
            tooLong = true;
            return true;
        }
        text += static_cast<char>(c);
    }
    // A last line without a newline is still handed out; the call after it finds nothing and
    // returns false.
    return !text.empty();
}

} // namespace

std::expected<TraceReader, Error> TraceReader::Open(const std::string& path) {
    // Opened without waiting (a FIFO would wait for a writer), then refused unless it is a
    // regular file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat info {};
    if (!fd || ::fstat(fd.Get(), &info) != 0) {
        return std::unexpected(
            Error{.kind = ErrorKind::File,
                  .errnum = errno,
                  .message = "cannot read the trace " + path + ": " + ErrnoText(errno)});
    }
    if (!S_ISREG(info.st_mode)) {
        return std::unexpected(Error{.kind = ErrorKind::Usage,
                                     .message = path +
                                                " is not a regular file (a FIFO, a device or a "
                                                "directory); name a trace that --trace wrote"});
    }
    // Opens the file through the descriptor just checked, not by its name, which could lead to
    // another file by now. The stream gets a descriptor of its own, so fd may close when this
    // function returns.
    auto in = std::make_unique<std::ifstream>("/proc/self/fd/" + std::to_string(fd.Get()));
    if (!*in) {
        return std::unexpected(
            Error{.kind = ErrorKind::File,
                  .errnum = errno,
                  .message = "cannot read the trace " + path + ": " + ErrnoText(errno)});
    }
    TraceReader reader(path, std::move(in));
    std::string text;
    bool tooLong = false;
    if (!BoundedLine(*reader.in_, text, tooLong) || tooLong || text != kTraceMagic) {
        return reader.Bad("the first line is not \"" + std::string(kTraceMagic) + "\"");
    }
    return reader;
}

std::unexpected<Error> TraceReader::Bad(const std::string& why) const {
    return std::unexpected(Error{.kind = ErrorKind::Usage,
                                 .message = path_ + ", line " + std::to_string(line_) + ": " + why +
                                            "; is it a trace of vtxflash --trace?"});
}

std::expected<std::optional<TraceRecord>, Error> TraceReader::Next() {
    std::string text;
    bool tooLong = false;
    while (BoundedLine(*in_, text, tooLong)) {
        // Starts from 1, the first line, which Open has already read, so the first line read here
        // counts as 2.
        ++line_;
        if (tooLong) {
            return Bad("a line longer than " + std::to_string(kLongestTraceLine) + " bytes");
        }
        if (text.empty()) {
            continue;
        }
        if (text.front() == '#') {
            const std::string comment = text.substr(text.starts_with("# ") ? 2 : 1);
            // Comments before the first record are the header, even one that starts with "outcome:
            // ". After it only the outcome is kept, and a later one replaces an earlier one.
            if (!records_) {
                header_.push_back(comment);
            } else if (comment.starts_with("outcome: ")) {
                outcome_ = comment.substr(9);
            }
            continue;
        }
        const auto fields = Fields(text, 5);
        // Told apart by its shape: a record has at least four fields. An id already known may be
        // named again without counting towards the limit.
        if (fields.size() == 3 && fields[0] == "D") {
            if (devices_.size() == kMostTraceDevices &&
                !devices_.contains(std::string(fields[1]))) {
                return Bad("more than " + std::to_string(kMostTraceDevices) + " devices");
            }
            devices_[std::string(fields[1])] = FromTraceField(fields[2]);
            continue;
        }
        records_ = true;
        TraceRecord record;
        record.line = line_;
        uint64_t delta = 0;
        if (fields.size() < 4 || fields[1].size() != 1 || !Number(fields[0], delta, 10)) {
            return Bad("not a record");
        }
        // Undoes the writer's differences: 1500 and then 250 become 1500 and 1750 microseconds
        // since the trace began.
        micros_ += delta;
        record.micros = micros_;
        const auto device = devices_.find(std::string(fields[2]));
        if (device == devices_.end()) {
            return Bad("a device that no \"D\" line named");
        }
        record.device = device->second;
        const std::string_view value = fields[3];
        switch (fields[1].front()) {
        case 'R':
        case 'F':
            record.kind =
                fields[1].front() == 'R' ? TraceRecord::Kind::Read : TraceRecord::Kind::Failed;
            if (fields.size() != 4 || !Number(value, record.lba, 16)) {
                return Bad("a read without its LBA");
            }
            break;
        case 'A':
            record.kind = TraceRecord::Kind::Ack;
            record.lba = ACK_LBA;
            if (value == "=") {
                const auto last = lastAck_.find(record.device);
                if (last == lastAck_.end()) {
                    return Bad("\"=\" before any acknowledgement of its device");
                }
                // Shares the earlier sector instead of copying it, so a repeated poll costs a
                // pointer.
                record.bytes = last->second;
            } else if (value.size() == 2 * kSectorSize) {
                auto sector = std::make_shared<std::array<uint8_t, kSectorSize>>();
                for (size_t i = 0; i < kSectorSize; ++i) {
                    const int high = HexValue(value[2 * i]);
                    const int low = HexValue(value[2 * i + 1]);
                    if (high < 0 || low < 0) {
                        return Bad("an acknowledgement that is not hexadecimal");
                    }
                    (*sector)[i] = static_cast<uint8_t>(high * 16 + low);
                }
                record.bytes = std::move(sector);
            } else {
                return Bad("an acknowledgement of other than 512 bytes");
            }
            lastAck_[record.device] = record.bytes;
            break;
        case 'M':
            record.kind = TraceRecord::Kind::Mark;
            record.mark = FromTraceField(value);
            // A mark with no text may have lost its trailing space and then has four fields.
            record.text = fields.size() > 4 ? std::string(fields[4]) : "";
            break;
        default:
            return Bad("an unknown record kind");
        }
        return std::optional<TraceRecord>(std::move(record));
    }
    // BoundedLine returns false both at the end of the file and when reading fails; only the
    // stream's state tells a complete trace from one cut short by an error.
    if (in_->bad()) {
        return std::unexpected(
            Error{.kind = ErrorKind::File,
                  .errnum = errno,
                  .message = "cannot read the trace " + path_ + ": " + ErrnoText(errno)});
    }
    return std::optional<TraceRecord>();
}

std::expected<std::vector<TraceRecord>, Error> ReadTrace(const std::string& path) {
    auto reader = VTX_TRY(TraceReader::Open(path));
    std::vector<TraceRecord> records;
    for (;;) {
        // An error ends the whole call, so the caller gets either every record or none.
        auto record = VTX_TRY(reader.Next());
        if (!record) {
            return records;
        }
        records.push_back(std::move(*record));
    }
}

} // namespace vtx
