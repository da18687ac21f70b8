// The vtxflash subcommands; each returns the process exit code.
#pragma once

#include "cli/session.hpp"

namespace vtx::cli {

int RunList(const Options& options);
int RunIdentify(const Options& options);
int RunVersion(const Options& options);
int RunReset(const Options& options);
int RunUpdate(const Options& options);
int RunRestore(const Options& options);
int RunVerify(const Options& options);
int RunBackup(const Options& options);
int RunHistory(const Options& options);
int RunForget(const Options& options);
int RunStatus(const Options& options);
int RunRegisterGet(const Options& options);
int RunRegisterSet(const Options& options);
int RunBistStart(const Options& options);
int RunBistStop(const Options& options);
int RunRebuild(const Options& options, bool verify);
int RunModeChange(const Options& options);
int RunWatch(const Options& options);

} // namespace vtx::cli
