/*
 * Formats the version, commit and build date into three texts; the commit and date come from the
 * suite's shared version functions, the version from kVersion.
 */
#include "relay/cmd/build_info.h"

#include <fmt/format.h>

#include "chain/rpc/service/version.h"

namespace corvex::relay::cmd {

const char* GitCommit() { return rpc::service::BuildGitHash(); }
const char* BuildDate() { return rpc::service::BuildTimestamp(); }

std::string Banner() {
  // Raw strings, because the drawing's backslashes would otherwise begin escape sequences.
  static constexpr const char* kDrawing[] = {
      R"(//   _____ _                  )", R"(//  |  ___| | __ _ _ __ _ __  )",
      R"(//  | |_  | |/ _` | '__| '_ \ )", R"(//  |  _| | | (_| | |  | | | |)",
      R"(//  |_|   |_|\__,_|_|  |_| |_|)", R"(//)",
  };
  std::string out = "\n";
  for (const char* line : kDrawing) out += std::string(line) + "\n";
  out += fmt::format("//  Version:\t\t{}\n", kVersion);
  out += fmt::format("//  Commit:\t\t{}\n", GitCommit());
  out += fmt::format("//  Compiled at:\t{}\n", BuildDate());
  return out;
}

std::string RootHelp() {
  // The last placeholder takes the slogan, and no line feed follows it, unlike the other two
  // texts.
  return fmt::format("Corvex Flarn\nVersion:\t{}\nCommit:\t{}\nDate:\t{}\n{}", kVersion,
                     GitCommit(), BuildDate(), "Live video, relayed by its viewers.");
}

std::string VersionText() {
  return fmt::format("Version {} {}\nBuilt at {}\n", kVersion, GitCommit(), BuildDate());
}

}  // namespace corvex::relay::cmd
