// The texts a worker program (and the launcher) prints around its start: the version
// lines, the welcome banner and the exit banner. The commit hash and build time are the
// build's own (chain/rpc/service/version.h).
//
// Thread safety: pure functions.
#pragma once

#include <string>

namespace corvex::shell {

// "Version <version> <commit>\nBuilt at <time>\n": the `version` command's output.
std::string VersionText(const std::string& version);
// "\nVersion <version>, GitHash <commit>\nBuilt at <time>\n\n": printed by key loading
// before any prompt.
std::string VersionBanner(const std::string& version);
// Two empty lines, printed after "Graceful exit.".
std::string WorkerExitBanner();

}  // namespace corvex::shell
