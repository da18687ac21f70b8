// A trace of vtxflash --trace served back as a disk, strictly in order: each single-sector read
// the host makes must be the next one the trace recorded. The one looseness: acknowledgement polls
// may run more or fewer times than recorded (a poll beyond them gets the last answer again; a
// packet read after fewer skips the rest). Reads of more than one sector (udev's probe, the page
// cache) are no host exchange and get zeros.
//
// At the first read that differs, the replay lets the host finish the packet it is sending, then
// names the exchange the trace expected and the one the host sent, both decoded, and answers
// nothing more: every further read is an I/O error, so a host that sends anything else never ends
// in success.
#pragma once

#include "trace/trace_decode.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vtx::emu {

// The trace is read as the host goes: what is held is the exchange being served, never the
// whole trace, so a trace of any length is replayed in the memory of one exchange.
class ReplayDisk {
  public:
    // The reads of one device of the trace: the first device it names. The whole trace is read
    // through once here, so a trace that is not one fails now, not half-way.
    [[nodiscard]] static std::expected<ReplayDisk, Error> Load(const std::string& path);

    // A read of one sector by the host; false for an I/O error (recorded as such, or the replay
    // has failed).
    [[nodiscard]] bool Read(uint64_t lba, std::span<uint8_t, kSectorSize> out);

    // Once the host stopped: false when it followed the trace to its end. The words say where it
    // left it or went elsewhere.
    [[nodiscard]] bool Failed() const { return failed_ || Remaining() > 0; }
    [[nodiscard]] std::string Difference() const;
    [[nodiscard]] size_t Matched() const { return next_; }
    // Records the host has not read yet (trailing polls are not counted).
    [[nodiscard]] size_t Remaining() const;
    [[nodiscard]] const std::string& Device() const { return device_; }

  private:
    explicit ReplayDisk(TraceReader reader) : reader_(std::move(reader)) {}
    // The device's read at `index`, read from the trace as far as needed; nullptr past its end.
    const TraceRecord* At(size_t index) const;
    // next_ has moved on: the exchange it is in now begins where a read follows a poll, and what
    // came before that is let go.
    void Moved();
    // The exchange the device's read at `index` belongs to, decoded.
    std::string Describe(size_t index) const;
    void Diverge(uint64_t lba, const std::string& why);
    void Report(); // the decoded difference, once the host's packet is known

    std::string path_;
    std::string device_;
    size_t total_ = 0;        // the device's reads in the trace
    size_t trailingAcks_ = 0; // how many of them, at the end, are polls
    // The device's reads from exchangeStart_ on, as far as they were read.
    mutable TraceReader reader_;
    mutable std::deque<TraceRecord> window_;
    mutable bool readerEnded_ = false;
    size_t exchangeStart_ = 0; // the index of window_.front()
    size_t next_ = 0;
    bool afterAck_ = false; // the last read served was an acknowledgement poll
    std::optional<std::array<uint8_t, kSectorSize>> lastAck_;
    std::vector<uint32_t> sent_; // the host's LBAs since the last answer it read
    // Set at the first difference; the host's packet is then gathered until it polls.
    bool diverged_ = false;
    bool failed_ = false;
    size_t divergedAt_ = 0;   // the trace's read the host should have made
    size_t divergedRead_ = 0; // where in sent_ the host's read that differs is
    // The LBAs about the read that differs, on both sides, the differing ones in brackets: the
    // exchanges' own lines shorten their middle.
    [[nodiscard]] std::string AroundDivergence() const;
    std::string why_;
    std::string difference_;
};

} // namespace vtx::emu
