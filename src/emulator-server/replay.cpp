// Serving a trace back strictly in order.
#include "replay.hpp"

#include "base/printable.hpp"

#include "protocol/ack.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace vtx::emu {

std::expected<ReplayDisk, std::string> ReplayDisk::Load(const std::string& path) {
    auto records = ReadTrace(path);
    if (!records) {
        return std::unexpected(records.error().message);
    }
    ReplayDisk disk;
    disk.path_ = path;
    for (auto& record : *records) {
        if (record.kind == TraceRecord::Kind::Mark) {
            continue;
        }
        if (disk.device_.empty()) {
            disk.device_ = record.device;
        }
        if (record.device == disk.device_) {
            disk.reads_.push_back(std::move(record));
        }
    }
    if (disk.reads_.empty()) {
        return std::unexpected(path + " holds no read to serve");
    }
    disk.exchanges_ = DecodeTrace(disk.reads_);
    for (size_t e = 0; e < disk.exchanges_.size(); ++e) {
        disk.exchangeOf_.insert(disk.exchangeOf_.end(), disk.exchanges_[e].lbas.size(), e);
    }
    return disk;
}

size_t ReplayDisk::Remaining() const {
    size_t end = reads_.size();
    while (end > next_ && reads_[end - 1].kind == TraceRecord::Kind::Ack && afterAck_) {
        --end; // polls the host made fewer of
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
        if (next_ < reads_.size() && reads_[next_].kind == TraceRecord::Kind::Ack) {
            lastAck_ = *reads_[next_].bytes;
            ++next_;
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
    while (afterAck_ && next_ < reads_.size() && reads_[next_].kind == TraceRecord::Kind::Ack) {
        ++next_;
    }
    if (next_ >= reads_.size()) {
        Diverge(lba, "the trace has ended");
        return true;
    }
    const TraceRecord& expected = reads_[next_];
    if (expected.kind == TraceRecord::Kind::Ack || expected.lba != lba) {
        Diverge(lba, fmt::format("the trace has {} there",
                                 expected.kind == TraceRecord::Kind::Ack
                                     ? std::string("a poll of the acknowledgement sector")
                                     : fmt::format("LBA 0x{:x}", expected.lba)));
        return true;
    }
    ++next_;
    afterAck_ = false;
    sent_.push_back(static_cast<uint32_t>(lba));
    return expected.kind == TraceRecord::Kind::Read; // a recorded failure fails again
}

void ReplayDisk::Diverge(uint64_t lba, const std::string& why) {
    diverged_ = true;
    divergedAt_ = next_;
    why_ = fmt::format("the host read LBA 0x{:x} where {} (trace line {})", lba, why,
                       next_ < reads_.size() ? reads_[next_].line : 0);
    sent_.push_back(static_cast<uint32_t>(lba));
    // The trace's names (a device, a mark's text) are escaped before they reach a terminal.
    std::fprintf(stderr, "vtx-emulator: replay of %s: %s\n", Printable(path_).c_str(),
                 Printable(why_).c_str());
}

void ReplayDisk::Report() {
    failed_ = true;
    std::string expected = "nothing: the trace ends there";
    if (divergedAt_ < reads_.size()) {
        expected = DescribeExchange(exchanges_[exchangeOf_[divergedAt_]]);
    }
    const TraceExchange sent = DecodeLbas(device_, sent_);
    difference_ =
        fmt::format("{}\n  expected: {}\n  sent:     {}", why_, expected, DescribeExchange(sent));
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
                           next_, DescribeExchange(exchanges_[exchangeOf_[next_]]));
    }
    return "";
}

} // namespace vtx::emu
