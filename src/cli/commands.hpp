// The vtxflash subcommands; each returns the process exit code.
#pragma once

#include "cli/session.hpp"

namespace vtx::cli {

int RunList(Session& session);
int RunIdentify(Session& session);
int RunVersion(Session& session);
int RunReset(Session& session);
int RunUpdate(Session& session);
int RunRestore(Session& session);
int RunVerify(Session& session);
int RunBackup(Session& session);
int RunHistory(Session& session);
int RunForget(Session& session);
int RunPrune(Session& session);
int RunSummary(Session& session);
int RunStatus(Session& session);
int RunRegisterGet(Session& session);
int RunRegisterSet(Session& session);
int RunBistStart(Session& session);
int RunBistStop(Session& session);
int RunRebuild(Session& session, bool verify);
int RunModeChange(Session& session);
int RunWatch(Session& session);
// station-status [NAME]: what a station is doing, from its state file.
int RunStationStatus(Session& session);
// trace show FILE: the trace decoded for people, or as JSON.
int RunTraceShow(Session& session);
// report DEVICE FILE: the support bundle.
int RunReport(Session& session);

} // namespace vtx::cli
