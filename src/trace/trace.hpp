// A trace of every exchange at the sector-read seam: each read with its LBA and time, the
// acknowledgement sector's 512 bytes, and markers for what the host meant (the command sent, its
// result, a resend, a stale-answer check, an answer wait that ran out). What a real bridge did can
// then be read, replayed and compared with what the tools expect.
//
// The file is text, one record per line, versioned in its first line (docs/trace-format.md):
//   vtxtrace 1
//   # <comment>
//   D <id> <device>                     names device <id> for the records that follow
//   <micros> R <id> <lba>               a read of sector lba (hexadecimal)
//   <micros> F <id> <lba>               a read that failed
//   <micros> A <id> <1024 hex digits>   a read of the acknowledgement sector and its bytes
//   <micros> A <id> =                   the same bytes as this device's previous one
//   <micros> M <id> <kind> <text>       a marker
// <micros> is the time since the record before (the first: since the trace began). Devices are
// written with every byte outside '!'..'~' and '%' as %XX, so a field never holds a space.
#pragma once

#include "base/error.hpp"
#include "protocol/channel_options.hpp"
#include "protocol/sector_reader.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <istream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vtx {

inline constexpr std::string_view kTraceMagic = "vtxtrace 1";

// The trace file a run writes: created new, never through a link, mode 0600. Any thread.
class TraceFile {
  public:
    // header: comment lines (the tool, its command line) written after the magic line.
    [[nodiscard]] static std::expected<std::shared_ptr<TraceFile>, Error>
    Create(const std::string& path, const std::vector<std::string>& header);
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    void Read(const std::string& device, uint32_t lba, bool ok,
              std::span<const uint8_t, kSectorSize> bytes);
    void Mark(const std::string& device, std::string_view kind, std::string_view text);
    // A comment line ("# text"): the run's outcome, at its end.
    void Comment(std::string_view text);
    [[nodiscard]] const std::string& Path() const { return path_; }

  private:
    TraceFile(std::FILE* file, std::string path) : file_(file), path_(std::move(path)) {}
    void Line(const std::string& text);        // with the mutex held
    std::string Id(const std::string& device); // with the mutex held; named on first use

    std::mutex mutex_;
    std::FILE* file_;
    std::string path_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    long long lastMicros_ = 0;
    std::map<std::string, std::string> ids_; // device -> its id in the file
    std::map<std::string, std::array<uint8_t, kSectorSize>> lastAck_; // by device
};

// A reader that records every read of the reader it wraps into a trace, under the device's name.
class TracingReader final : public SectorReader {
  public:
    TracingReader(std::unique_ptr<SectorReader> inner, std::string device,
                  std::shared_ptr<TraceFile> trace)
        : inner_(std::move(inner)), device_(std::move(device)), trace_(std::move(trace)) {}

    [[nodiscard]] bool ReadSector(uint32_t lba, std::span<uint8_t, kSectorSize> out) override;
    [[nodiscard]] int Handle() const override { return inner_->Handle(); }
    [[nodiscard]] int OpenError() const override { return inner_->OpenError(); }
    [[nodiscard]] bool ExchangeBusy() const override { return inner_->ExchangeBusy(); }
    void lock() override { inner_->lock(); }
    void unlock() override { inner_->unlock(); }
    [[nodiscard]] LockAnchors Anchors() const override { return inner_->Anchors(); }
    [[nodiscard]] std::optional<DeviceIdentity> Identity() const override {
        return inner_->Identity();
    }
    [[nodiscard]] std::string ExchangeHolder() const override { return inner_->ExchangeHolder(); }
    void Mark(std::string_view kind, std::string_view text) override;

  private:
    std::unique_ptr<SectorReader> inner_;
    std::string device_;
    std::shared_ptr<TraceFile> trace_;
};

// What a run's channel options wrap every reader in to record its reads into trace, under the
// name of the device opened.
[[nodiscard]] ReaderWrap TraceInto(std::shared_ptr<TraceFile> trace);

// A device name as a trace field, and back.
[[nodiscard]] std::string TraceField(std::string_view text);
[[nodiscard]] std::string FromTraceField(std::string_view field);

// One record of a trace as read back.
struct TraceRecord {
    enum class Kind : uint8_t { Read, Failed, Ack, Mark };
    Kind kind = Kind::Read;
    uint64_t micros = 0;
    std::string device;
    uint32_t lba = 0; // Read, Failed; ACK_LBA for Ack
    // Ack: the sector. Shared by the acknowledgements that repeat it ("="), and none for the
    // other kinds, so a trace of millions of polls costs little more than its records.
    std::shared_ptr<const std::array<uint8_t, kSectorSize>> bytes;
    std::string mark; // Mark: its kind
    std::string text; // Mark: its text
    size_t line = 0;  // where in the file
};

// The longest line a trace holds: an acknowledgement's 1,024 hexadecimal digits and its fields,
// or a mark's text. A longer one is no trace's.
inline constexpr size_t kLongestTraceLine = 4096;

// The most devices one trace names: a trace of a whole station stays far below it.
inline constexpr size_t kMostTraceDevices = 1024;

// A trace read record by record, so that a trace of any length is read in the memory of one
// record: an error names the file and the line that is not a record. Only a regular file is read
// (a FIFO or a device is refused before a byte is read), a line longer than kLongestTraceLine and
// more than kMostTraceDevices devices are refused, so no input can grow a read without end.
class TraceReader {
  public:
    [[nodiscard]] static std::expected<TraceReader, Error> Open(const std::string& path);
    // The next record; nullopt at the end of the file.
    [[nodiscard]] std::expected<std::optional<TraceRecord>, Error> Next();
    // The comment lines before the first record (the tool, its command line), without "# ".
    [[nodiscard]] const std::vector<std::string>& Header() const { return header_; }
    // The run's outcome as its end wrote it ("exit 2: ..."); empty until read, or where the run
    // ended without writing it (killed, or a trace of an earlier version).
    [[nodiscard]] const std::string& Outcome() const { return outcome_; }
    [[nodiscard]] const std::string& Path() const { return path_; }

  private:
    TraceReader(std::string path, std::unique_ptr<std::istream> in)
        : path_(std::move(path)), in_(std::move(in)) {}
    std::unexpected<Error> Bad(const std::string& why) const;

    std::string path_;
    std::unique_ptr<std::istream> in_;
    size_t line_ = 1;
    uint64_t micros_ = 0;
    bool records_ = false; // a record was read: later comments are not the header
    std::vector<std::string> header_;
    std::string outcome_;
    std::map<std::string, std::string> devices_; // by id
    std::map<std::string, std::shared_ptr<const std::array<uint8_t, kSectorSize>>> lastAck_;
};

// A whole trace read into memory through TraceReader: for the small traces of tests and tools
// that need every record at once.
[[nodiscard]] std::expected<std::vector<TraceRecord>, Error> ReadTrace(const std::string& path);

} // namespace vtx
