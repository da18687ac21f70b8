// report DEVICE FILE: the support bundle a user attaches to a bug, made by the report library.
#include "cli/commands.hpp"

#include "report/report.hpp"
#include "update/json_text.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace vtx::cli {

// Finds the path of the running executable, passes it with the device, the output file, the user's
// logs and traces and the state locations to WriteReport, and then prints what was written.
// Failing to find that path or to write the report ends the run through Fail.
int RunReport(Session& session) {
    const Options& options = session.Opts();
    std::error_code error;
    // The bundle's commands run as this very program.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    // With an error_code, read_symlink reports failure here instead of throwing, so the path must
    // not be used before this check.
    if (error) {
        return session.Fail(Error{.kind = ErrorKind::Internal,
                                  .errnum = error.value(),
                                  .message = "cannot tell where this program is: " +
                                             error.message() + "; nothing was written"});
    }
    const auto written = WriteReport({.device = options.device,
                                      .file = options.reportPath,
                                      .logFiles = options.report.logFiles,
                                      .traceFiles = options.report.traceFiles,
                                      .tool = self,
                                      .version = VTX_VERSION,
                                      .state = session.State()});
    if (!written) {
        return session.Fail(written.error());
    }
    // JSON lists the files themselves, while the text gives only their number.
    if (options.json) {
        session.Result(
            DumpJson(nlohmann::json{{"report", written->file}, {"files", written->files}}) + "\n");
    } else {
        session.Result(fmt::format("Report of {} written to {} ({} files); attach it to the bug.\n",
                                   options.device, written->file, written->files.size()));
    }
    // Finish can still turn this into a failure if standard output could not take the result,
    // although the report has been written by then.
    return session.Finish(kExitSuccess);
}

} // namespace vtx::cli
