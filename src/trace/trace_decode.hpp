// A trace read back as exchanges: each packet the host sent, decoded from the LBAs that spelled
// it, with the acknowledgement polls that followed and the bridge's answer, and the markers the
// host wrote around it. What `vtxflash trace show` prints and the replay server names when a
// host sends something else.
#pragma once

#include "protocol/command.hpp"
#include "trace/trace.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <queue>
#include <string>
#include <utility>
#include <vector>

namespace vtx {

struct TraceExchange {
    std::string device;
    uint64_t startMicros = 0;
    uint64_t endMicros = 0;
    size_t line = 0;            // the trace line of its first record
    std::vector<uint32_t> lbas; // every LBA read for it, in order: separators and polls too
    // Reads past kMostExchangeReads, counted but not kept (no real exchange has so many).
    size_t unkeptReads = 0;
    size_t failedReads = 0;
    // The packet, when the reads spelled a whole one.
    bool packet = false;
    bool crcOk = false;
    bool longPacket = false;
    uint8_t commandClass = 0;
    uint8_t cascade1 = 0;
    uint8_t cascade2 = 0;
    uint8_t opcode = 0;
    std::array<uint8_t, 3> arguments{};
    std::optional<CommandId> command; // a command of the table, by its opcode
    std::string what; // "sector 0x5000-0x5FFF", "chunk 0x1000-0x107F", "register 0x0012", ...
    // The answer: the acknowledgement reads, and the last one's status and data.
    size_t polls = 0;
    bool answered = false;     // the last acknowledgement read showed both signatures
    uint32_t status = 0;       // its status code
    std::vector<uint8_t> data; // the command's answer bytes, with a status of 0x20
    std::vector<std::pair<std::string, std::string>> marks; // kind, text
};

struct TraceSummary {
    size_t exchanges = 0;
    size_t commands = 0; // exchanges that spelled a packet of the table
    size_t reads = 0;    // every read of the trace
    size_t polls = 0;
    size_t resends = 0;
    size_t waitsOut = 0;
    size_t staleChecks = 0;
    size_t failedReads = 0;
    uint64_t micros = 0; // from the first record to the last
};

// The most LBAs an exchange keeps: a long packet and a long answer wait are far fewer.
inline constexpr size_t kMostExchangeReads = 65536;

// A trace decoded as its records come: each exchange is given to `emit` once it has closed, in
// the order of its first line. What is held is one open exchange per device, and the closed ones
// that one still open began before (at most kMostHeldExchanges, then given out as they close), so
// a trace of any length is decoded in the memory of a few exchanges.
class TraceDecoder {
  public:
    using Emit = std::function<void(TraceExchange&&)>;
    static constexpr size_t kMostHeldExchanges = 4096;

    explicit TraceDecoder(Emit emit) : emit_(std::move(emit)) {}
    void Push(const TraceRecord& record);
    // Closes what is still open and gives out everything held.
    void Finish();
    // What the records pushed so far add up to; whole once Finish() has run.
    [[nodiscard]] const TraceSummary& Summary() const { return summary_; }

  private:
    struct Open {
        TraceExchange exchange;
        std::array<uint8_t, kSectorSize> lastAck{};
        std::vector<std::pair<std::string, std::string>> pending; // marks before its first read
        bool started = false;
    };
    void Close(Open& current);
    void Release(bool all);

    Emit emit_;
    std::map<std::string, Open> open_; // by device
    struct LaterLine {
        bool operator()(const TraceExchange& a, const TraceExchange& b) const {
            return a.line > b.line;
        }
    };
    std::priority_queue<TraceExchange, std::vector<TraceExchange>, LaterLine> held_;
    TraceSummary summary_;
    bool anyRecord_ = false;
    uint64_t firstMicros_ = 0;
};

// One exchange from the LBAs a host read for it, its packet decoded where they spell one.
[[nodiscard]] TraceExchange DecodeLbas(const std::string& device, std::vector<uint32_t> lbas);

// TraceDecoder over records in memory.
[[nodiscard]] std::vector<TraceExchange> DecodeTrace(const std::vector<TraceRecord>& records);

// The exchange in one line for people: the command and its parameters, its LBAs in short form,
// the polls, the answer and what it means, the markers.
[[nodiscard]] std::string DescribeExchange(const TraceExchange& exchange);
// What an answered exchange's status means for its command: a command that answers with data does
// so with status 0x20, which is then "the command's data", not a failure.
[[nodiscard]] std::string AnswerMeaning(const TraceExchange& exchange);
// A run of LBAs in short form: "43 71 a7 df 100 104 ef 0 ... 4f2 (16 reads)".
[[nodiscard]] std::string ShortLbas(const std::vector<uint32_t>& lbas);

} // namespace vtx
