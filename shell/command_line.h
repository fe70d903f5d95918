// What the command trees of the workers and the launcher share: the persistent "config"
// option with its default in the home folder, the start command's password descriptor,
// and parsing with errors on standard output.
//
// Thread safety: main-thread helpers, called while the command tree is built and parsed.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::shell {

// The home folder joined with `folder`; without a home folder the error goes to standard
// output and the process ends with status 1.
std::string DefaultConfigDir(std::string_view folder);

// "--config DIR" on the root, valid after a sub-command too ("start --config=DIR"), with
// the usage text "config path (default is DEFAULT)". *dir must outlive the parse.
void AddConfigOption(CLI::App& root, std::string* dir, const std::string& default_dir);

// "--password-fd N": the password as one line from descriptor N, kept off command lines.
// *fd (-1 when not given) must outlive the parse.
void AddPasswordFdOption(CLI::App* start, int* fd);

// The positional arguments that `sub` reads none of are taken and ignored. allow_extras
// alone does not do it for a sub-command that falls through to the root for the root's
// options ("--config" after it): its positional arguments would fall through as well,
// and the root refuses them ("The following argument was not expected").
void IgnorePositionalArguments(CLI::App* sub);

// Parses; the exit status when the program ends here (help shown: 0; an unknown command
// or option: "Error: ..." on standard output, 1), else nullopt.
std::optional<int> ParseCommandLine(CLI::App& root, int argc, char** argv);

}  // namespace corvex::shell
