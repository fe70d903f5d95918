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
// with every secret text of the command shown as "****". Nothing else happens: a child
// that ended stays ended, whatever the reason, unless its owner starts it again.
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

struct Command {
  std::vector<std::string> argv{};     // argv[0] is the program
  std::optional<std::string> input{};  // written to the child's standard input, then closed
  std::vector<std::string> secrets{};  // texts masked wherever the command is shown

  // The program and its arguments joined by blanks, secrets masked.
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
