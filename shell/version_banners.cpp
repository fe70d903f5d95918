/*
 * Builds the version and exit texts as returned strings and prints nothing itself; callers supply
 * the version and do the writing.
 */
#include "shell/version_banners.h"

#include <fmt/format.h>

#include "chain/rpc/service/version.h"

namespace corvex::shell {

std::string VersionText(const std::string& version) {
  return fmt::format("Version {} {}\nBuilt at {}\n", version, rpc::service::BuildGitHash(),
                     rpc::service::BuildTimestamp());
}

std::string VersionBanner(const std::string& version) {
  return fmt::format("\nVersion {}, GitHash {}\nBuilt at {}\n\n", version,
                     rpc::service::BuildGitHash(), rpc::service::BuildTimestamp());
}

// Gives two empty lines only if the preceding output ended its own line; otherwise the first
// newline just ends it.
std::string WorkerExitBanner() { return "\n\n"; }

}  // namespace corvex::shell
