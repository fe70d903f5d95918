/*
 * Formats the texts that the shell prints for the version command, at the start and at the exit.
 * The git hash and build time come from the RPC service's build data; the caller gives only the
 * version.
 */
#include "worker/shell/banners.h"

#include <fmt/format.h>

#include "chain/rpc/service/version.h"

namespace corvex::worker::shell {

std::string VersionText(const std::string& version) {
  return fmt::format("Version {} {}\nBuilt at {}\n", version, rpc::service::BuildGitHash(),
                     rpc::service::BuildTimestamp());
}

std::string WelcomeBanner(const std::string& version) {
  return fmt::format("\nVersion {}, GitHash {}\nBuilt at {}\n\n", version,
                     rpc::service::BuildGitHash(), rpc::service::BuildTimestamp());
}

std::string ExitBanner() { return "\n\n"; }

}  // namespace corvex::worker::shell
