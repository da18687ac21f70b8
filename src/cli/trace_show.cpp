// trace show: a trace decoded for people, or as JSON.
#include "cli/commands.hpp"

#include "protocol/status.hpp"
#include "protocol/trace_decode.hpp"
#include "update/json_text.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vtx::cli {
namespace {

// Reads the trace at the options' image path, decodes its records into exchanges and prints them
// as one JSON document or as text. RunTraceShow reads the records once; the decoder works from
// them, and the summary from both records and exchanges, so the totals belong to the exchanges
// shown. For JSON, ExchangeJson builds one object per exchange and passes answer bytes through
// HexBytes; the text form relies on DescribeExchange and ends with a line of totals. A trace that
// cannot be read ends the run with the reader's error before any output.
std::string HexBytes(const std::vector<uint8_t>& bytes) {
    std::string text;
    for (const uint8_t b : bytes) {
        text += fmt::format("{:02x}", b);
    }
    return text;
}

// The set of keys depends on the exchange: a consumer has to test "packet" before it looks for the
// command fields, and "answered" inside "answer" before it looks for a status or data.
nlohmann::json ExchangeJson(const TraceExchange& exchange) {
    nlohmann::json marks = nlohmann::json::array();
    std::string result;
    for (const auto& [kind, text] : exchange.marks) {
        marks.push_back({{"kind", kind}, {"text", text}});
        // The result stays in the marks and is also lifted into its own key. If several marks have
        // this kind the last one wins; with none the key holds an empty string.
        if (kind == "result") {
            result = text;
        }
    }
    nlohmann::json json{
        {"device", exchange.device},
        {"line", exchange.line},
        {"start_us", exchange.startMicros},
        {"end_us", exchange.endMicros},
        {"lbas", exchange.lbas},
        {"polls", exchange.polls},
        {"failed_reads", exchange.failedReads},
        {"packet", exchange.packet},
        {"marks", std::move(marks)},
        {"result", result},
    };
    if (exchange.packet) {
        // The command is optional even for a packet: without one the name is empty, and the opcode
        // below still tells what was sent.
        json["command"] =
            exchange.command ? std::string(Definition(*exchange.command).name) : std::string();
        json["opcode"] = exchange.opcode;
        json["class"] = exchange.commandClass;
        json["cascade"] = {exchange.cascade1, exchange.cascade2};
        json["arguments"] = exchange.arguments;
        json["long"] = exchange.longPacket;
        json["crc_ok"] = exchange.crcOk;
        json["what"] = exchange.what;
    }
    nlohmann::json answer{{"answered", exchange.answered}};
    if (exchange.answered) {
        answer["status"] = exchange.status;
        answer["status_name"] = StatusName(exchange.status);
        answer["meaning"] = StatusMeaning(exchange.status);
        // Two digits per byte keep the text splittable: the bytes 0x0a 0xff become "0aff".
        answer["data"] = HexBytes(exchange.data);
    }
    json["answer"] = std::move(answer);
    return json;
}

} // namespace

int RunTraceShow(Session& session) {
    const Options& options = session.Opts();
    auto records = ReadTrace(options.image);
    if (!records) {
        return session.Fail(records.error());
    }
    const auto exchanges = DecodeTrace(*records);
    const TraceSummary summary = SummarizeTrace(*records, exchanges);
    if (options.json) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& exchange : exchanges) {
            list.push_back(ExchangeJson(exchange));
        }
        session.Result(DumpJson(nlohmann::json{{"exchanges", std::move(list)},
                                               {"summary",
                                                {{"exchanges", summary.exchanges},
                                                 {"commands", summary.commands},
                                                 {"reads", summary.reads},
                                                 {"polls", summary.polls},
                                                 {"resends", summary.resends},
                                                 {"waits_out", summary.waitsOut},
                                                 {"stale_checks", summary.staleChecks},
                                                 {"failed_reads", summary.failedReads},
                                                 {"time_us", summary.micros}}}}) +
                       "\n");
        return session.Finish(kExitSuccess);
    }
    for (const auto& exchange : exchanges) {
        session.Result(DescribeExchange(exchange) + "\n");
    }
    // The JSON form keeps whole microseconds, while this line shows seconds: 1500000 prints as
    // "1.500 s".
    session.Result(fmt::format("{} commands in {} exchanges, {} reads ({} polls), {} resends, {} "
                               "answer waits run out, {} stale-answer checks, {} failed reads, "
                               "{:.3f} s\n",
                               summary.commands, summary.exchanges, summary.reads, summary.polls,
                               summary.resends, summary.waitsOut, summary.staleChecks,
                               summary.failedReads, static_cast<double>(summary.micros) / 1e6));
    return session.Finish(kExitSuccess);
}

} // namespace vtx::cli
