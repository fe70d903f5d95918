// The four programs the launcher supervises and the words it uses for each.
//
// The process names are fixed (they do not follow the configured executable paths);
// tests give names of their own so that they never touch another run's programs.
#pragma once

#include <string>
#include <vector>

namespace corvex::launcher::supervision {

enum class Program { kOmbrel, kKessik, kRuskel, kFlarn };

struct ProgramInfo {
  const char* word;        // "ombrel": configuration keys "<word>.binaryPath", ".configPath"
  bool gets_password;      // the node password goes to the child's standard input
  const char* start_line;  // logged once the child's task has started
  const char* stop_line;   // logged after the kill commands
};

const ProgramInfo& InfoOf(Program p);

// The names a program's processes are killed by, in order.
struct ProcessNames {
  std::vector<std::string> ombrel{"ombrel"};
  std::vector<std::string> kessik{"kessik"};
  std::vector<std::string> ruskel{"ruskel"};
  std::vector<std::string> flarn{"flarn", "corvex_trovane"};

  const std::vector<std::string>& Of(Program p) const;
};

}  // namespace corvex::launcher::supervision
