/*
 * Builds the argv from a platform-dependent prefix, the program and its arguments, which are moved
 * out of the by-value list.
 */
#include "platform/proc/arch_command.h"

namespace corvex::proc {

std::vector<std::string> ArchCommand(const std::string& program, std::vector<std::string> args) {
  std::vector<std::string> argv;
#if defined(__APPLE__)
  argv = {"/usr/bin/arch", "-arch", "x86_64"};
#endif
  argv.push_back(program);
  for (auto& a : args) argv.push_back(std::move(a));
  return argv;
}

}  // namespace corvex::proc
