/*
 * Builds and parses a command tree with CLI11. The two option helpers write a default into a
 * variable the caller owns and bind the option to it, so the parse overwrites the default only
 * when the option is given. ParseCommandLine turns the library's exceptions into an exit status,
 * and the caller goes on only when it gets nullopt.
 */
#include "shell/command_line.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "platform/console/console.h"

namespace corvex::shell {

std::string DefaultConfigDir(std::string_view folder) {
  const char* home = std::getenv("HOME");
  // An empty HOME is refused like a missing one, since joining it would give a relative path that
  // depends on the working directory.
  if (!home || !*home) console::ErrorExit("$HOME is not defined\n");
  return (std::filesystem::path(home) / folder).string();
}

void AddConfigOption(CLI::App& root, std::string* dir, const std::string& default_dir) {
  *dir = default_dir;
  root.add_option("--config", *dir, fmt::format("config path (default is {})", default_dir));
  // Sub-commands made after this see the root's options.
  root.fallthrough();
}

void AddPasswordFdOption(CLI::App* start, int* fd) {
  *fd = -1;
  start->add_option("--password-fd", *fd,
                    "read the password as one line from this file descriptor (keeps it off "
                    "command lines)");
}

void IgnorePositionalArguments(CLI::App* sub) {
  sub->allow_extras();
  // A positional option that takes any number of values, kept out of the help.
  sub->add_option_function<std::vector<std::string>>(
         "ignored", [](const std::vector<std::string>&) {}, "")
      ->group("");
}

std::optional<int> ParseCommandLine(CLI::App& root, int argc, char** argv) {
  try {
    root.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return root.exit(e);
  } catch (const CLI::ParseError& e) {
    // Code 0 marks an early end that is no failure, which the library prints itself.
    if (e.get_exit_code() == 0) return root.exit(e);
    std::string text = std::string("Error: ") + e.what() + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return 1;
  }
  return std::nullopt;
}

}  // namespace corvex::shell
