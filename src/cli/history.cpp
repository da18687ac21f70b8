// history and history forget: the records of this user's updates, listed and forgotten.
#include "update/record_json.hpp"

#include "base/hex.hpp"
#include "base/printable.hpp"
#include "base/try.hpp"
#include "base/utc.hpp"

#include "cli/commands.hpp"
#include "cli/update_common.hpp"
#include "update/json_text.hpp"
#include "update/state.hpp"

#include <map>
#include <utility>

#include <fmt/format.h>

#include <optional>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

namespace vtx::cli {
namespace {

// A date alone means its first second; anything else is taken as the UTC time it spells.
std::string SinceOf(const std::string& since) {
    // "2026-12-01" has ten characters and becomes "2026-12-01T00:00:00Z". An empty text stays
    // empty, which means no limit.
    return since.size() == 10 ? since + "T00:00:00Z" : since;
}

// A --since or --before that is no time is said before anything is opened or asked, with a
// history or without one.
std::expected<void, Error> CheckTime(const std::string& text) {
    // An option that was not given passes. For the others only the success of the conversion
    // counts; the time itself is not kept, and the callers go on with the text.
    if (!text.empty()) {
        VTX_TRY(UtcTimeOf(text));
    }
    return {};
}

} // namespace

// Prints records while they are read, so an error can come after part of the output. Both forms
// keep count in shown, which decides how the output is closed.
int RunHistory(Session& session) {
    const Options& options = session.Opts();
    if (auto checked = CheckTime(SinceOf(options.history.since)); !checked) {
        return session.Fail(checked.error());
    }
    // A listing makes nothing: without a history there is nothing to list.
    auto opened = History::OpenIfAny(session.State());
    // Two questions in turn: whether opening failed, and then whether there is a history at all.
    // Having none is a success with an empty listing.
    if (!opened) {
        return session.Fail(opened.error());
    }
    if (!*opened) {
        session.Result(options.json ? "[]\n" : "No updates recorded.\n");
        return session.Finish(kExitSuccess);
    }
    // Points into opened, which has to stay alive and unmoved until the listing is done.
    History* history = &**opened;
    session.Notices(history->Notices());
    const HistoryFilter filter{.bridge = options.history.bridge,
                               .node = options.history.node,
                               .result = options.history.result,
                               .since = SinceOf(options.history.since),
                               .limit = options.history.limit};
    // Streamed, a record at a time: a year of a line's records is listed in the memory of one.
    // The JSON is the same array as a whole one, written as it goes.
    size_t shown = 0;
    const auto listed = history->Each(filter, [&](const UpdateRecord& r) {
        if (options.json) {
            // The opening bracket comes with the first record and a comma before each later one:
            // two records give "[a", then ",b", and the closing bracket follows after the loop.
            session.Result((shown == 0 ? "[" : ",") + DumpJson(HistoryRecordJson(r)));
            ++shown;
            return true;
        }
        ++shown;
        // A record that finished a chain went from the version before the chain's first update.
        const std::string from = r.ChainFrom();
        // Without a version to start from the part is left out, even if the version after is
        // known. With only the start known it reads "version 1.0", with both "version 1.0 -> 1.1".
        const std::string versions =
            from.empty()
                ? ""
                : "  version " + from + (r.versionAfter.empty() ? "" : " -> " + r.versionAfter);
        session.Result(fmt::format("{}  {:<14} {:<16} image {} (crc32 {})  backup {}{}  id {}\n",
                                   r.started, OneLine(r.device), RecordResult(r), OneLine(r.image),
                                   Crc32Hex(r.imageCrc32),
                                   r.backup.empty() ? "none" : OneLine(r.backup), versions, r.id));
        return true;
    });
    // If no record was written, no bracket is open and there is nothing to close before the error.
    if (!listed) {
        if (options.json && shown > 0) {
            session.Result("]\n"); // what was written stays an array; the failure follows
        }
        return session.Fail(listed.error());
    }
    if (options.json) {
        // With no record the opening bracket was never written, so both are written here.
        session.Result(shown == 0 ? "[]\n" : "]\n");
        return session.Finish(kExitSuccess);
    }
    if (shown == 0) {
        session.Result("No updates recorded.\n");
    }
    // Reaching the limit exactly is taken as a sign that there may be more. The JSON form has
    // returned above and carries no such notice.
    if (options.history.limit > 0 && shown == options.history.limit) {
        session.Notice("the newest " + std::to_string(options.history.limit) +
                       " records are shown; --limit 0 shows all");
    }
    return session.Finish(kExitSuccess);
}

// Gathers the records named by id and those a filter finds, asks once for all of them, then
// forgets them one by one. Nothing is changed before the answer, so every return up to there
// leaves the history as it was.
int RunForget(Session& session) {
    const Options& options = session.Opts();
    const bool filtered = !options.history.result.empty() || !options.history.before.empty() ||
                          !options.history.node.empty();
    // Without this a bare command would go on with nothing chosen and report success.
    if (options.history.recordIds.empty() && !filtered) {
        return session.Fail(Failure{kExitUsage,
                                    "name the records to forget: their ids ('vtxflash history "
                                    "--json' shows them), or a filter such as --result open "
                                    "--before 2026-12-01",
                                    ""});
    }
    if (auto checked = CheckTime(SinceOf(options.history.before)); !checked) {
        return session.Fail(checked.error());
    }
    auto history = History::Open(session.State());
    if (!history) {
        return session.Fail(history.error());
    }
    // ids holds the id of each record in chosen, so one that is both named and found by the filter
    // is taken once, in the place it was first met.
    std::vector<UpdateRecord> chosen;
    std::set<std::string> ids;
    for (const auto& id : options.history.recordIds) {
        auto record = history->ById(id);
        if (!record) {
            return session.Fail(record.error());
        }
        // One unknown id ends the command before any of the others is forgotten. A failed lookup
        // is told apart from it above.
        if (!*record) {
            return session.Fail(Failure{kExitUsage,
                                        "no record has the id " + id + " in " +
                                            history->Path().string() +
                                            "; 'vtxflash history --json' shows the ids",
                                        ""});
        }
        // insert says false for an id given twice, and the second is passed over without a word.
        if (ids.insert(id).second) {
            chosen.push_back(**record);
        }
    }
    if (filtered) {
        // Limit 0 asks for all records; a limit would hide older ones that the time below is meant
        // to find.
        auto listed = history->List(
            {.node = options.history.node, .result = options.history.result, .limit = 0});
        if (!listed) {
            return session.Fail(listed.error());
        }
        const std::string before = SinceOf(options.history.before);
        // Times are compared as text, which gives their order only while both are spelled in the
        // same UTC form. The comparison is strict: with --before 2026-12-01 a record of
        // 2026-11-30T23:59:59Z is taken and one of 2026-12-01T00:00:00Z stays. Records already
        // forgotten are skipped here, though not when named by id. The insert stands last so that
        // only a record that passed the other tests enters ids.
        for (auto& r : *listed) {
            if (r.forgotten.empty() && (before.empty() || r.started < before) &&
                ids.insert(r.id).second) {
                chosen.push_back(std::move(r));
            }
        }
    }
    // A filter that finds nothing is a success, and no question is asked.
    if (chosen.empty()) {
        session.Result(options.json ? "[]\n" : "No record matches; nothing was forgotten.\n");
        return session.Finish(kExitSuccess);
    }
    const auto describe = [](const UpdateRecord& r) {
        return "the update of " + OneLine(r.device) + " started " + r.started + " (" +
               (r.ended.empty() ? std::string("unfinished") : r.result) + ")";
    };
    // The list is newest first, so back to front reads from the oldest to the newest. Records
    // named by id stand in the order they were given.
    const std::string what = chosen.size() == 1
                                 ? describe(chosen.front())
                                 : std::to_string(chosen.size()) + " records, from " +
                                       describe(chosen.back()) + " to " + describe(chosen.front());
    if (!options.yes) {
        // Nobody can answer here, so --yes is demanded as a matter of usage (exit 4), while a
        // question answered with no ends with exit 1.
        if (::isatty(STDIN_FILENO) == 0) {
            return session.Fail(
                Failure{kExitUsage, "forgetting " + what + " needs an answer; give --yes", ""});
        }
        if (!AskOnTerminal("Forget " + what + "? No command will warn about " +
                           (chosen.size() == 1 ? "its bridge's flash" : "their bridges' flash") +
                           " again")) {
            return session.Fail(Failure{kExitFailedUnchanged, "nothing was forgotten", ""});
        }
    }
    // Root's machine record tells every user: the records go there too.
    std::optional<History> machine;
    // A machine record that cannot be opened is passed over, and the command goes on with the
    // user's own history alone.
    if (::geteuid() == 0) {
        if (auto shared = History::OpenShared(session.State())) {
            machine.emplace(std::move(*shared));
        }
    }
    nlohmann::json json = nlohmann::json::array();
    // The user's own history comes first and decides: the first error there ends the command, with
    // the records before it already forgotten. A failure in the machine record is ignored.
    for (const auto& r : chosen) {
        auto forgotten = history->Forget(r.id);
        if (!forgotten) {
            return session.Fail(forgotten.error());
        }
        if (machine) {
            (void)machine->Forget(r.id);
        }
        json.push_back({{"id", r.id}, {"forgotten", true}});
    }
    if (options.json) {
        // One record gives a plain object, several give an array of such objects.
        session.Result(DumpJson(chosen.size() == 1 ? json.front() : json) + "\n");
    } else {
        session.Result("Forgot " + what + ".\n");
    }
    return session.Finish(kExitSuccess);
}

// Leaves the choice of records to Prune and reports only how many went. The answer is asked for
// beforehand, so the question names the rule and not a number.
int RunPrune(Session& session) {
    const Options& options = session.Opts();
    if (auto checked = CheckTime(options.history.before); !checked) {
        return session.Fail(checked.error());
    }
    auto opened = History::OpenIfAny(session.State());
    if (!opened) {
        return session.Fail(opened.error());
    }
    const std::string what = "every closed record started before " + options.history.before +
                             " (records of unfinished updates, and what their chains go back "
                             "to, stay)";
    if (!options.yes) {
        if (::isatty(STDIN_FILENO) == 0) {
            return session.Fail(
                Failure{kExitUsage, "forgetting " + what + " needs an answer; give --yes", ""});
        }
        if (!AskOnTerminal("Forget " + what + "?")) {
            return session.Fail(Failure{kExitFailedUnchanged, "nothing was forgotten", ""});
        }
    }
    // Stays 0 when there is no history, and the command then succeeds with the same output as when
    // no record was old enough.
    size_t pruned = 0;
    if (*opened) {
        auto done = (*opened)->Prune(options.history.before);
        if (!done) {
            return session.Fail(done.error());
        }
        pruned = *done;
    }
    if (options.json) {
        session.Result(
            DumpJson(nlohmann::json{{"pruned", pruned}, {"before", options.history.before}}) +
            "\n");
    } else {
        session.Result("Forgot " + std::to_string(pruned) + (pruned == 1 ? " record" : " records") +
                       " started before " + options.history.before + ".\n");
    }
    return session.Finish(kExitSuccess);
}

// Reads all records since the given time into memory and counts them in one pass, by result and by
// image. Unlike the listing it prints nothing until everything was read, so an error never follows
// half an answer.
int RunSummary(Session& session) {
    const Options& options = session.Opts();
    if (auto checked = CheckTime(SinceOf(options.history.since)); !checked) {
        return session.Fail(checked.error());
    }
    auto opened = History::OpenIfAny(session.State());
    if (!opened) {
        return session.Fail(opened.error());
    }
    // Left empty without a history, which gives a count of 0 in either form instead of a message
    // of its own.
    std::vector<UpdateRecord> records;
    if (*opened) {
        auto listed = (*opened)->List({.since = SinceOf(options.history.since), .limit = 0});
        if (!listed) {
            return session.Fail(listed.error());
        }
        records = std::move(*listed);
    }
    // By result in the order of their tokens, by image in the order first met (newest first).
    std::map<std::string, size_t> byResult;
    std::vector<std::pair<std::string, std::string>> images; // image, CRC-32
    // Holds the counts, while images holds the order: a map alone would sort the images by name.
    std::map<std::pair<std::string, std::string>, size_t> byImage;
    for (const auto& r : records) {
        ++byResult[RecordResult(r)];
        // The checksum is part of the key, so two images of one name but different contents are
        // counted apart.
        const auto key = std::pair{r.image, Crc32Hex(r.imageCrc32)};
        // A new key starts at 0, and the value before the increment is compared, so an image
        // enters the list at its first record only. Records of A, B and A give the order A, B with
        // the counts 2 and 1.
        if (byImage[key]++ == 0) {
            images.push_back(key);
        }
    }
    // Only for the text form; the JSON gives the option as it was typed, empty when it was not
    // given.
    const std::string since =
        options.history.since.empty() ? "the first record" : options.history.since;
    if (options.json) {
        nlohmann::json imageJson = nlohmann::json::array();
        for (const auto& key : images) {
            imageJson.push_back(
                {{"image", key.first}, {"image_crc32", key.second}, {"updates", byImage[key]}});
        }
        session.Result(DumpJson(nlohmann::json{{"since", options.history.since},
                                               {"updates", records.size()},
                                               {"by_result", byResult},
                                               {"by_image", std::move(imageJson)}}) +
                       "\n");
        return session.Finish(kExitSuccess);
    }
    std::string text = "Since " + since + ": " + std::to_string(records.size()) +
                       (records.size() == 1 ? " update\n" : " updates\n");
    // Without records the text ends after the total, as both headings would stand over nothing.
    if (!records.empty()) {
        text += "  by result:";
        bool first = true;
        // The first entry follows the heading after a space, the others after a comma, as in "by
        // result: a 1, b 4".
        for (const auto& [result, count] : byResult) {
            text += (first ? " " : ", ") + result + " " + std::to_string(count);
            first = false;
        }
        text += "\n  by image:\n";
        for (const auto& key : images) {
            text += "    " + OneLine(key.first) + " (crc32 " + key.second + ") " +
                    std::to_string(byImage[key]) + "\n";
        }
    }
    session.Result(text);
    return session.Finish(kExitSuccess);
}

} // namespace vtx::cli
