// The outside job agents the launcher drives: the FedML agent (logged in and out) and
// the Lavita start script (started and stopped). Both lie in the launcher's own folder,
// so their configured paths are joined to that folder, not to the working directory.
//
// Command lines (on macOS each runs under "/usr/bin/arch -arch x86_64", see
// proc::ArchCommand):
//   <dir>/<fedml.binaryPath> login|logout "<fedml.apiKey> -c" <launcher's process ID>
//   <dir>/<lavita.scriptPath> start <lavita.dataPath> <logical CPUs> 1     (not waited for)
//   <dir>/<lavita.scriptPath> stop <lavita.dataPath>                       (waited for)
// The lines these functions print go to `out` (standard output), never to the log; the
// API key is shown masked. A command that fails is logged by the command runner and
// nothing else happens.
//
// Thread safety: free functions; the runner may be shared.
#pragma once

#include <cstdio>
#include <string>

#include "launcher/supervision/command/command.h"

namespace corvex::launcher::agents {

struct AgentPaths {
  std::string fedml_binary_path{};   // fedml.binaryPath
  std::string fedml_api_key{};       // fedml.apiKey
  std::string lavita_script_path{};  // lavita.scriptPath
  std::string lavita_data_path{};    // lavita.dataPath
  // The folder the agents lie in; empty: the launcher's own executable's folder.
  std::string exe_dir{};
  std::FILE* out = stdout;
};

// The absolute folder of the launcher's own executable. An executable path that cannot
// be found is logged at info level and the search goes on with an empty path; one that
// cannot be made absolute is a fatal line (the process ends with status 1).
std::string GetCurrentExeDir();

// `rel` below `dir`, cleaned, the way paths are joined by the launcher: an absolute
// `rel` is still taken below `dir`.
std::string JoinPath(const std::string& dir, const std::string& rel);

// Runs the FedML agent for "login" or "logout" and waits for it; any other action prints
// "Action type should be login or logout." and runs nothing.
void ExecFedmlAgent(supervision::command::CommandRunner& runner, const AgentPaths& paths,
                    const std::string& action);
// Starts the Lavita script and returns at once.
void StartLavita(supervision::command::CommandRunner& runner, const AgentPaths& paths);
// Runs the Lavita script's stop command and waits for it.
void StopLavita(supervision::command::CommandRunner& runner, const AgentPaths& paths);

}  // namespace corvex::launcher::agents
