// Command and CommandRunner: how the launcher runs other programs.
//
// A child inherits the launcher's environment, working directory, standard output and
// standard error. Its standard input is /dev/null, or a pipe that carries one private
// text (the node password and a line feed) and is then closed, so that no secret ever
// stands in a child's argument list or environment, where any user of the machine can
// read it (/proc/<pid>/cmdline and /proc/<pid>/environ).
//
// A child that cannot be started, or that ends with a failure status (a kill included),
// is logged at error level under the prefix "launcher":
//   Failed to execute command: <program and arguments>, err: <reason>
// with the command line as it is, but for a secret that stands at a known place in it
// (the FedML agent's API key), which is shown as "****". The mask goes by place, never by
// text: a secret's text may occur anywhere else in the line, and a text that occurs
// there (a password that never stands in a command line, say) must not bend the line
// into one that hides the real program or folder. The reason names no argument (the
// program's path, or how it ended), so it is shown as it is. Nothing else happens: a
// child that ended stays ended, whatever the reason, unless its owner starts it again.
//
// Thread safety: every method may be called from any thread. The destructor kills
// (SIGKILL) the children of ExecuteCommandNonblocking that still run and waits for their
// tasks; children of a kill by name are reaped by their task as usual.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/proc/process.h"
#include "platform/sync/task_group.h"

namespace corvex::launcher::supervision::command {

// How a secret looks in lines that show it.
inline constexpr std::string_view kMasked = "****";

// A secret at a known place of a command line: the first `length` bytes of argv[arg].
struct MaskedPart {
  size_t arg = 0;
  size_t length = 0;
};

struct Command {
  std::vector<std::string> argv{};     // argv[0] is the program
  std::optional<std::string> input{};  // written to the child's standard input, then closed
  std::optional<MaskedPart> masked{};  // shown as kMasked wherever the command is shown

  // The program and its arguments joined by blanks, the masked part as kMasked.
  std::string Display() const;
};

class CommandRunner {
 public:
  CommandRunner() = default;
  ~CommandRunner();
  CommandRunner(const CommandRunner&) = delete;
  CommandRunner& operator=(const CommandRunner&) = delete;

  // Starts the program and a task that waits for it; returns once the start has been
  // tried. The child's ID when it started.
  std::optional<pid_t> ExecuteCommandNonblocking(Command cmd);
  // Runs the program to its end on the caller's thread. Its exit status, or the failure
  // to start it; both failures are also logged.
  tl::expected<proc::ExitStatus, Error> ExecuteCommandBlocking(const Command& cmd);

  // IDs of the children of ExecuteCommandNonblocking that have not been reaped yet.
  std::vector<pid_t> Running() const;

 private:
  mutable std::mutex mu_;
  std::set<std::shared_ptr<proc::Process>> running_;
  sync::TaskGroup tasks_;  // last: joined first
};

}  // namespace corvex::launcher::supervision::command
