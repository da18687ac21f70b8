// Serving a trace back strictly in order.
#include "replay.hpp"

#include "base/printable.hpp"

#include "protocol/ack.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace vtx::emu {

std::expected<ReplayDisk, Error> ReplayDisk::Load(const std::string& path) {
    auto check = TraceReader::Open(path);
    if (!check) {
        return std::unexpected(check.error());
    }
    std::string device;
    size_t total = 0;
    size_t trailingAcks = 0;
    for (;;) {
        auto record = check->Next();
        if (!record) {
            return std::unexpected(record.error());
        }
        if (!*record) {
            break;
        }
        if ((*record)->kind == TraceRecord::Kind::Mark) {
            continue;
        }
        if (device.empty()) {
            device = (*record)->device;
        }
        if ((*record)->device == device) {
            ++total;
            trailingAcks = (*record)->kind == TraceRecord::Kind::Ack ? trailingAcks + 1 : 0;
        }
    }
    if (total == 0) {
        return std::unexpected(Error{
            .kind = ErrorKind::Usage, .errnum = 0, .message = path + " holds no read to serve"});
    }
    auto reader = TraceReader::Open(path);
    if (!reader) {
        return std::unexpected(reader.error());
    }
    ReplayDisk disk(std::move(*reader));
    disk.path_ = path;
    disk.device_ = std::move(device);
    disk.total_ = total;
    disk.trailingAcks_ = trailingAcks;
    return disk;
}

const TraceRecord* ReplayDisk::At(size_t index) const {
    while (index >= exchangeStart_ + window_.size() && !readerEnded_) {
        auto record = reader_.Next();
        if (!record || !*record) {
            if (!record) {
                // Changed since it was loaded: it ends here.
                std::fprintf(stderr, "vtx-emulator: replay of %s: %s\n", Printable(path_).c_str(),
                             Printable(record.error().message).c_str());
            }
            readerEnded_ = true;
            break;
        }
        if ((*record)->kind != TraceRecord::Kind::Mark && (*record)->device == device_) {
            window_.push_back(std::move(**record));
        }
    }
    return index >= exchangeStart_ && index < exchangeStart_ + window_.size()
               ? &window_[index - exchangeStart_]
               : nullptr;
}

void ReplayDisk::Moved() {
    const TraceRecord* now = At(next_);
    const TraceRecord* before = next_ > exchangeStart_ ? At(next_ - 1) : nullptr;
    const bool begins = now != nullptr && before != nullptr &&
                        now->kind != TraceRecord::Kind::Ack &&
                        before->kind == TraceRecord::Kind::Ack;
    // An exchange longer than any real one is let go from its start, so that it too is held in
    // bounded memory.
    if (begins || next_ - exchangeStart_ > kMostExchangeReads) {
        const size_t drop = std::min(next_ - exchangeStart_, window_.size());
        window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(drop));
        exchangeStart_ += drop;
    }
}

std::string ReplayDisk::Describe(size_t index) const {
    // The window begins with the exchange `index` is in (Moved): its reads up to the next read
    // that follows a poll.
    std::vector<TraceRecord> reads;
    for (size_t i = exchangeStart_; i < exchangeStart_ + kMostExchangeReads; ++i) {
        const TraceRecord* record = At(i);
        if (record == nullptr || (i > index && record->kind != TraceRecord::Kind::Ack &&
                                  !reads.empty() && reads.back().kind == TraceRecord::Kind::Ack)) {
            break;
        }
        reads.push_back(*record);
    }
    const auto exchanges = DecodeTrace(reads);
    return exchanges.empty() ? "nothing" : DescribeExchange(exchanges.front());
}

size_t ReplayDisk::Remaining() const {
    size_t end = total_;
    if (afterAck_) {
        end = std::max(next_, total_ - trailingAcks_); // polls the host made fewer of
    }
    return end - std::min(end, next_);
}

bool ReplayDisk::Read(uint64_t lba, std::span<uint8_t, kSectorSize> out) {
    std::fill(out.begin(), out.end(), 0);
    if (failed_) {
        return false;
    }
    if (diverged_) {
        // The host's packet is gathered until it polls for the answer, so both can be named.
        if (lba == ACK_LBA) {
            Report();
            return false;
        }
        sent_.push_back(static_cast<uint32_t>(lba));
        return true;
    }
    if (lba == ACK_LBA) {
        if (const TraceRecord* poll = At(next_);
            poll != nullptr && poll->kind == TraceRecord::Kind::Ack) {
            lastAck_ = *poll->bytes;
            ++next_;
            Moved();
        } else if (!afterAck_ || !lastAck_) {
            Diverge(lba, "the host polls for an answer");
            Report();
            return false;
        }
        // A poll beyond the recorded ones gets the last answer again.
        std::copy(lastAck_->begin(), lastAck_->end(), out.begin());
        afterAck_ = true;
        sent_.clear();
        return true;
    }
    // A packet read: polls the host made fewer of than recorded are passed over.
    while (afterAck_ && At(next_) != nullptr && At(next_)->kind == TraceRecord::Kind::Ack) {
        ++next_;
        Moved();
    }
    if (At(next_) == nullptr) {
        Diverge(lba, "the trace has ended");
        return true;
    }
    const TraceRecord expected = *At(next_);
    if (expected.kind == TraceRecord::Kind::Ack || expected.lba != lba) {
        Diverge(lba, fmt::format("the trace has {} there",
                                 expected.kind == TraceRecord::Kind::Ack
                                     ? std::string("a poll of the acknowledgement sector")
                                     : fmt::format("LBA 0x{:x}", expected.lba)));
        return true;
    }
    ++next_;
    Moved();
    afterAck_ = false;
    sent_.push_back(static_cast<uint32_t>(lba));
    return expected.kind == TraceRecord::Kind::Read; // a recorded failure fails again
}

void ReplayDisk::Diverge(uint64_t lba, const std::string& why) {
    diverged_ = true;
    divergedAt_ = next_;
    divergedRead_ = sent_.size();
    why_ = fmt::format("the host read LBA 0x{:x} where {} (trace line {})", lba, why,
                       At(next_) != nullptr ? At(next_)->line : 0);
    sent_.push_back(static_cast<uint32_t>(lba));
    // The trace's names (a device, a mark's text) are escaped before they reach a terminal.
    std::fprintf(stderr, "vtx-emulator: replay of %s: %s\n", Printable(path_).c_str(),
                 Printable(why_).c_str());
}

std::string ReplayDisk::AroundDivergence() const {
    // The reads before the one that differs were the same in both; two of them, then the differing
    // one in brackets and up to two after it, each side as its own reads go on.
    constexpr size_t kAround = 2;
    const size_t from = divergedRead_ > kAround ? divergedRead_ - kAround : 0;
    std::string before;
    for (size_t i = from; i < divergedRead_ && i < sent_.size(); ++i) {
        before += fmt::format("{:x} ", sent_[i]);
    }
    const std::string lead = from > 0 ? "... " + before : before;
    std::string trace;
    for (size_t i = divergedAt_, n = 0; n <= kAround; ++i, ++n) {
        const TraceRecord* record = At(i);
        if (record == nullptr) {
            trace += n == 0 ? "[the end]" : "";
            break;
        }
        if (record->kind == TraceRecord::Kind::Ack) {
            trace += n == 0 ? "[a poll]" : "(a poll)";
            break;
        }
        trace += n == 0 ? fmt::format("[{:x}] ", record->lba) : fmt::format("{:x} ", record->lba);
    }
    std::string host;
    for (size_t i = divergedRead_, n = 0; i < sent_.size() && n <= kAround; ++i, ++n) {
        host += n == 0 ? fmt::format("[{:x}] ", sent_[i]) : fmt::format("{:x} ", sent_[i]);
    }
    return fmt::format("  at read {} of the exchange:\n    trace: {}{}\n    host:  {}{}",
                       divergedRead_ + 1, lead, trace, lead, host.empty() ? "[a poll]" : host);
}

void ReplayDisk::Report() {
    failed_ = true;
    std::string expected = "nothing: the trace ends there";
    if (At(divergedAt_) != nullptr) {
        expected = Describe(divergedAt_);
    }
    const TraceExchange sent = DecodeLbas(device_, sent_);
    difference_ = fmt::format("{}\n  expected: {}\n  sent:     {}\n{}", why_, expected,
                              DescribeExchange(sent), AroundDivergence());
    std::fprintf(stderr,
                 "vtx-emulator: replay of %s: the host sent another exchange; every further read "
                 "fails\n%s\n",
                 Printable(path_).c_str(), Printable(difference_).c_str());
}

std::string ReplayDisk::Difference() const {
    if (!difference_.empty()) {
        return difference_;
    }
    if (diverged_) {
        return why_;
    }
    if (Remaining() > 0) {
        return fmt::format("the host stopped after {} of the trace's reads; the trace goes on "
                           "with: {}",
                           next_, Describe(next_));
    }
    return "";
}

} // namespace vtx::emu
