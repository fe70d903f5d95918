#include "launcher/supervision/command/command.h"

#include <signal.h>

#include <algorithm>

#include "launcher/supervision/command/log.h"

namespace corvex::launcher::supervision::command {
namespace {

proc::Spec SpecOf(const Command& cmd) {
  return proc::Spec{.argv = cmd.argv, .in = cmd.input ? proc::Stdio::kPipe : proc::Stdio::kNull};
}

void LogFailure(const Command& cmd, const std::string& reason) {
  Logger().Errorf("Failed to execute command: {}, err: {}", cmd.Display(), reason);
}

// Hands the private text over and closes the pipe; a child that went away before reading
// it is the child's failure to report, not the launcher's.
void Feed(proc::Process& p, const Command& cmd) {
  if (!cmd.input) return;
  (void)p.WriteAll(*cmd.input);
  p.CloseInput();
}

// The end of a child, logged when it was a failure.
void Report(const Command& cmd, const tl::expected<proc::ExitStatus, Error>& st) {
  if (!st) {
    LogFailure(cmd, st.error().message());
  } else if (!st->ok()) {
    LogFailure(cmd, st->Describe());
  }
}

}  // namespace

std::string Command::Display() const {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) out += ' ';
    if (masked && masked->arg == i) {
      out += kMasked;
      out.append(argv[i], std::min(masked->length, argv[i].size()));
    } else {
      out += argv[i];
    }
  }
  return out;
}

CommandRunner::~CommandRunner() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& p : running_) p->Signal(SIGKILL);
  }
  tasks_.Wait();
}

std::optional<pid_t> CommandRunner::ExecuteCommandNonblocking(Command cmd) {
  auto started = proc::Process::Start(SpecOf(cmd));
  if (!started) {
    LogFailure(cmd, started.error().message());
    return std::nullopt;
  }
  auto child = std::make_shared<proc::Process>(std::move(*started));
  const pid_t pid = child->pid();
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_.insert(child);
  }
  auto watched = tasks_.Go([this, child, cmd] {
    Feed(*child, cmd);
    auto st = child->Wait();
    // Reported before it leaves the running set, so a caller that sees the set empty
    // also sees every failure's line.
    Report(cmd, st);
    std::lock_guard<std::mutex> lock(mu_);
    running_.erase(child);
  });
  if (!watched) {
    // No thread to watch it: the command fails, and its child is ended and reaped here.
    LogFailure(cmd, watched.error().message());
    child->Signal(SIGKILL);
    (void)child->Wait();
    std::lock_guard<std::mutex> lock(mu_);
    running_.erase(child);
    return std::nullopt;
  }
  return pid;
}

tl::expected<proc::ExitStatus, Error> CommandRunner::ExecuteCommandBlocking(const Command& cmd) {
  auto started = proc::Process::Start(SpecOf(cmd));
  if (!started) {
    LogFailure(cmd, started.error().message());
    return tl::unexpected(started.error());
  }
  Feed(*started, cmd);
  auto st = started->Wait();
  Report(cmd, st);
  return st;
}

std::vector<pid_t> CommandRunner::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<pid_t> out;
  for (const auto& p : running_) out.push_back(p->pid());
  return out;
}

}  // namespace corvex::launcher::supervision::command
