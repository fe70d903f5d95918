/*
 * Turns the configured paths into command lines for two outside programs and hands them to a
 * CommandRunner. Each function first settles the folder, joins the program's path to it, builds
 * the argument list through ArchCommand and then either waits for the command or leaves it
 * running. Progress lines go to the stream in AgentPaths. No state is kept here between calls, so
 * stopping the script relies on the same paths being passed again, not on a remembered process.
 */
#include "launcher/agents/agents.h"

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include "chain/log/logger.h"
#include "platform/proc/arch_command.h"
#include "platform/proc/executable_path.h"

namespace corvex::launcher::agents {
namespace {

namespace fs = std::filesystem;
using supervision::command::Command;
using supervision::command::kMasked;

// The name of the platform in the agents' lines, as the agents' makers know it.
constexpr std::string_view kOsName = "darwin";

template <class... A>
void Print(std::FILE* out, fmt::format_string<A...> f, A&&... a) {
  // The flush puts each line out before the next step, so progress shows even while a blocking
  // command runs.
  fmt::print(out, f, std::forward<A>(a)...);
  std::fputc('\n', out);
  std::fflush(out);
}

std::string ExeDir(const AgentPaths& paths) {
  return paths.exe_dir.empty() ? GetCurrentExeDir() : paths.exe_dir;
}

std::string LavitaPath(const AgentPaths& paths, const std::string& dir) {
  return JoinPath(dir, paths.lavita_script_path);
}

}  // namespace

std::string GetCurrentExeDir() {
  std::string path;
  if (auto exe = proc::ExecutablePath()) {
    path = *exe;
  } else {
    log::Standard().Info(exe.error().message());
  }
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) log::Standard().Fatal(ec.message());
  return abs.parent_path().string();
}

std::string JoinPath(const std::string& dir, const std::string& rel) {
  // Joining an absolute path with / would discard dir, so relative_path strips the root first:
  // "/opt/x" and "/usr/bin/fedml" give "/opt/x/usr/bin/fedml". The normalizing works on the text
  // alone and does not look at the disk.
  fs::path joined = (fs::path(dir) / fs::path(rel).relative_path()).lexically_normal();
  // Normalizing keeps a trailing slash, so "sub/" is trimmed to "sub" here; the size test leaves
  // the root "/" whole.
  std::string s = joined.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

void ExecFedmlAgent(supervision::command::CommandRunner& runner, const AgentPaths& paths,
                    const std::string& action) {
  Print(paths.out, "fedml agent params: {}, {}, {}", paths.fedml_binary_path, kMasked, action);
  if (action != "login" && action != "logout") {
    Print(paths.out, "Action type should be login or logout.");
    return;
  }
  const std::string dir = ExeDir(paths);
  Print(paths.out, "current dir: {}, OS: {}", dir, kOsName);
  const std::string agent = JoinPath(dir, paths.fedml_binary_path);
  Print(paths.out, "fedml full binary path: {}", agent);
  // The key and " -c" form a single argument. The mask's index is counted from the end because
  // ArchCommand may put words in front: for {agent, login, "5827 -c", pid} the size is 4, so the
  // index is 2 and the masked length 4.
  Command cmd{.argv = proc::ArchCommand(
                  agent, {action, paths.fedml_api_key + " -c", std::to_string(::getpid())})};
  // The key stands at the start of the next-to-last argument, whatever the key's text.
  cmd.masked = supervision::command::MaskedPart{.arg = cmd.argv.size() - 2,
                                                .length = paths.fedml_api_key.size()};
  (void)runner.ExecuteCommandBlocking(cmd);
  // The command's result is dropped, so this line is printed after a failed run too.
  Print(paths.out, "finished {}.", action);
}

void StartLavita(supervision::command::CommandRunner& runner, const AgentPaths& paths) {
  const std::string dir = ExeDir(paths);
  Print(paths.out, "current dir: {}, OS: {}", dir, kOsName);
  const std::string script = LavitaPath(paths, dir);
  Print(paths.out, "lavita full script path: {}", script);
  // hardware_concurrency may return 0 when the count is unknown; the script then gets 1.
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  runner.ExecuteCommandNonblocking(
      {.argv = proc::ArchCommand(script,
                                 {"start", paths.lavita_data_path, std::to_string(cpus), "1"})});
  // Printed once the start has been handed to the runner; the script itself may still be running.
  Print(paths.out, "finished {}.", paths.lavita_script_path);
}

void StopLavita(supervision::command::CommandRunner& runner, const AgentPaths& paths) {
  // Stopping is a second run of the script with "stop" and the same data path; the process begun
  // by StartLavita is not touched from here.
  const std::string script = LavitaPath(paths, ExeDir(paths));
  (void)runner.ExecuteCommandBlocking(
      {.argv = proc::ArchCommand(script, {"stop", paths.lavita_data_path})});
  Print(paths.out, "stopped {}.", paths.lavita_script_path);
}

}  // namespace corvex::launcher::agents
