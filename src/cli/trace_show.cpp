// trace show: a trace decoded for people, or as JSON.
#include "cli/commands.hpp"

#include "protocol/status.hpp"
#include "trace/trace_decode.hpp"
#include "update/json_text.hpp"

#include "base/hex.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vtx::cli {
namespace {

nlohmann::json ExchangeJson(const TraceExchange& exchange) {
    nlohmann::json marks = nlohmann::json::array();
    std::string result;
    for (const auto& [kind, text] : exchange.marks) {
        marks.push_back({{"kind", kind}, {"text", text}});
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
        {"unkept_reads", exchange.unkeptReads},
        {"polls", exchange.polls},
        {"failed_reads", exchange.failedReads},
        {"packet", exchange.packet},
        {"marks", std::move(marks)},
        {"result", result},
    };
    if (exchange.packet) {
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
        answer["meaning"] = AnswerMeaning(exchange);
        answer["data"] = HexText(exchange.data);
    }
    json["answer"] = std::move(answer);
    return json;
}

nlohmann::json SummaryJson(const TraceSummary& summary) {
    return {{"exchanges", summary.exchanges},
            {"commands", summary.commands},
            {"reads", summary.reads},
            {"polls", summary.polls},
            {"resends", summary.resends},
            {"waits_out", summary.waitsOut},
            {"stale_checks", summary.staleChecks},
            {"failed_reads", summary.failedReads},
            {"time_us", summary.micros}};
}

} // namespace

// Whether --only keeps an exchange: failures (an answer other than 0x00 and 0x20, none at all, a
// failed read, a resend or a wait that ran out), flash (its read, erase and write commands), or
// commands (every exchange that sent a command of the table).
bool Kept(const std::string& only, const TraceExchange& exchange) {
    if (only.empty()) {
        return true;
    }
    if (only == "commands") {
        return exchange.command.has_value();
    }
    if (only == "flash") {
        return exchange.command == CommandId::ReadFlashRom ||
               exchange.command == CommandId::EraseFlashRomSector ||
               exchange.command == CommandId::WriteFlashRom;
    }
    const bool marked = std::ranges::any_of(exchange.marks, [](const auto& mark) {
        return mark.first == "resend" || mark.first == "wait-out";
    });
    return exchange.failedReads > 0 || marked || (exchange.polls > 0 && !exchange.answered) ||
           (exchange.answered && exchange.status != 0x00 && exchange.status != STATUS_BRIDGE_20);
}

// The trace is read, decoded and printed record by record: a trace of any length is shown in
// the memory of a few exchanges. It is read through once before anything is printed, so that a
// trace bad at its end prints only its error (in JSON, one object), as a short one does; that
// pass also finds the run's header and its outcome, which open and close what is shown.
int RunTraceShow(Session& session) {
    const Options& options = session.Opts();
    std::vector<std::string> header;
    std::string outcome;
    for (auto checked = TraceReader::Open(options.image);;) {
        if (!checked) {
            return session.Fail(checked.error());
        }
        auto record = checked->Next();
        if (!record) {
            return session.Fail(record.error());
        }
        if (!*record) {
            header = checked->Header();
            outcome = checked->Outcome();
            break;
        }
    }
    auto reader = TraceReader::Open(options.image);
    if (!reader) {
        return session.Fail(reader.error());
    }
    const std::string ended =
        outcome.empty() ? "not recorded (the run was killed, or an earlier version wrote the trace)"
                        : outcome;
    if (options.json) {
        session.Result("{\"header\":" + DumpJson(header) + ",\"outcome\":" + DumpJson(outcome) +
                       ",\"exchanges\":[");
    } else {
        for (const auto& line : header) {
            session.Result("# " + line + "\n");
        }
    }
    bool first = true;
    TraceDecoder decoder([&](TraceExchange&& exchange) {
        if (!Kept(options.trace.only, exchange)) {
            return;
        }
        if (options.json) {
            session.Result((first ? "" : ",") + DumpJson(ExchangeJson(exchange)));
        } else {
            session.Result(DescribeExchange(exchange) + "\n");
        }
        first = false;
    });
    for (;;) {
        auto record = reader->Next();
        if (!record) {
            if (options.json) {
                session.Result("\n");
            }
            return session.Fail(record.error());
        }
        if (!*record) {
            break;
        }
        decoder.Push(**record);
    }
    decoder.Finish();
    const TraceSummary& summary = decoder.Summary();
    if (options.json) {
        session.Result("],\"summary\":" + DumpJson(SummaryJson(summary)) + "}\n");
        return session.Finish(kExitSuccess);
    }
    session.Result(fmt::format("{} commands in {} exchanges, {} reads ({} polls), {} resends, {} "
                               "answer waits run out, {} stale-answer checks, {} failed reads, "
                               "{:.3f} s\n",
                               summary.commands, summary.exchanges, summary.reads, summary.polls,
                               summary.resends, summary.waitsOut, summary.staleChecks,
                               summary.failedReads, static_cast<double>(summary.micros) / 1e6));
    session.Result("outcome: " + ended + "\n");
    return session.Finish(kExitSuccess);
}

} // namespace vtx::cli
