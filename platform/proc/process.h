// Process: a child program started by this one, and the few calls made on it.
//
// A child inherits this process's environment (with the entries of Spec::env added or
// replacing) and, unless told otherwise, its standard input, output and error. Pipes made
// for a child are close-on-exec here, so other children started meanwhile do not hold them.
//
//   proc::Spec spec{.argv = {"ffprobe", "-v", "error", path}, .out = proc::Stdio::kPipe};
//   auto out = proc::Run(spec, ctx);          // collects stdout; kills the child on cancel
//   if (out && out->status.ok()) Parse(out->out);
//
// Thread contract: a Process may be moved but not copied. Signal() may be called from any
// thread, also while another thread is blocked in Wait(); the other methods are called by
// one thread at a time. A child is never signalled after it has been reaped, so a process
// ID reused by the system is never hit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/sync/context.h"

namespace corvex::proc {

enum class Stdio {
  kInherit,  // the child uses this process's descriptor
  kPipe,     // a pipe to this process (write the input, read the outputs)
  kNull,     // /dev/null
};

struct Spec {
  std::vector<std::string> argv{};  // argv[0] is looked up on PATH when it has no "/"
  std::vector<std::string> env{};   // "NAME=value": added to, or replacing in, the inherited set
  std::filesystem::path cwd{};      // empty: this process's
  Stdio in = Stdio::kInherit;
  Stdio out = Stdio::kInherit;
  Stdio err = Stdio::kInherit;
};

// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
  int code = 0;    // exit code when signal is 0
  int signal = 0;  // the terminating signal, or 0
  bool ok() const { return code == 0 && signal == 0; }
  // "exit status 1", "signal: killed".
  std::string Describe() const;
};

// Errors of this layer; messages carry the program name and the system's reason.
extern const Error kErrStart;   // "proc: start failed"
extern const Error kErrIO;      // "proc: i/o failed"
extern const Error kErrWaited;  // "proc: process already waited for"

struct Output;

class Process {
 public:
  // Starts the child. Fails (kErrStart) when the program cannot be found or run, or when
  // the pipes cannot be made.
  static tl::expected<Process, Error> Start(const Spec& spec);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A child still running is killed (SIGKILL) and reaped; open pipes are closed.
  ~Process();

  pid_t pid() const;

  // Writes all of `data` to the child's piped input. A child that has gone gives an error,
  // not SIGPIPE.
  tl::expected<void, Error> WriteAll(std::string_view data);
  // Closes the child's piped input, so that it reads end of file.
  void CloseInput();
  // Reads what the child wrote to its piped output or error: up to buf.size() bytes,
  // blocking until some are there; 0 at end of file.
  tl::expected<size_t, Error> ReadOut(std::span<uint8_t> buf);
  tl::expected<size_t, Error> ReadErr(std::span<uint8_t> buf);

  // Sends `sig` unless the child has been reaped; false when it was not sent.
  bool Signal(int sig);
  // Blocks until the child ends and reaps it. Once reaped, gives the same status again.
  tl::expected<ExitStatus, Error> Wait();
  // The status when the child has ended (and reaps it), nullopt while it runs.
  std::optional<ExitStatus> TryWait();

 private:
  friend tl::expected<Output, Error> Run(const Spec&, const sync::Context&, std::string_view);
  struct State;
  explicit Process(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct Output {
  ExitStatus status;
  std::string out;  // what the child wrote to a piped stdout
  std::string err;  // what the child wrote to a piped stderr
};

// Runs the child to its end, writing `input` to a piped stdin first (then closing it), and
// collecting piped outputs. When `ctx` is cancelled (or its deadline passes) the child is
// killed with SIGKILL, reaped, and the context's error is returned.
tl::expected<Output, Error> Run(const Spec& spec, const sync::Context& ctx,
                                std::string_view input = {});

// The IDs of the running processes whose program name is `program` (compared with the
// executable's file name and with the name the system keeps for the process). Processes
// this user may not look at are skipped. This process is never listed.
std::vector<pid_t> FindByName(std::string_view program);

}  // namespace corvex::proc
