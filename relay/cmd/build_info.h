// The program's build values and the texts that show them: the start banner, the root
// command's help and the `version` command's output.
//
// The revision and the build date are the build's (fixed when the build is configured),
// shared with the other programs of the suite; the version is the relay node's own.
#pragma once

#include <string>

namespace corvex::relay::cmd {

inline constexpr const char* kVersion = "0.1";
const char* GitCommit();
const char* BuildDate();

// "\n", the drawing of the name with each line beginning "//", then the Version, Commit
// and "Compiled at" lines.
std::string Banner();
// The root command's short help: "Corvex Flarn", the Version, Commit and Date lines, a
// slogan.
std::string RootHelp();
// "Version <version> <revision>\nBuilt at <date>\n".
std::string VersionText();

}  // namespace corvex::relay::cmd
