/*
 * Starts child programs with posix_spawnp and carries their bytes, signals and exit status. Start
 * sets up pipes, environment and signal handling, then keeps the pid and the parent's pipe ends in
 * a State that the later calls work on; a descriptor of -1 there means not piped or already
 * closed. Wait and TryWait do the reaping, and both set reaped under the mutex that Signal takes,
 * so a pid is signalled only while it still belongs to the child. Run takes one child through all
 * of this with a poll loop over its pipes.
 */
#include "platform/proc/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace corvex::proc {

const Error kErrStart("proc: start failed");
const Error kErrIO("proc: i/o failed");
const Error kErrWaited("proc: process already waited for");

namespace {

std::string SignalName(int sig) {
  switch (sig) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGHUP:
      return "hangup";
    case SIGQUIT:
      return "quit";
    case SIGABRT:
      return "aborted";
    case SIGSEGV:
      return "segmentation fault";
    case SIGBUS:
      return "bus error";
    case SIGPIPE:
      return "broken pipe";
    case SIGILL:
      return "illegal instruction";
    case SIGFPE:
      return "floating point exception";
    default:
      return "signal " + std::to_string(sig);
  }
}

std::string Reason(int err) { return std::strerror(err); }

// A pipe whose both ends are close-on-exec (the child's end is duplicated onto 0, 1 or 2
// by the spawn, which clears the flag on the copy).
bool MakePipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  return true;
}

// Resets the variable to -1, so a second call does nothing and the other code can tell that the
// stream is gone.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// An exit with code 3 gives code 3 and signal 0; an end by SIGKILL gives code 0 and signal 9, so
// code alone does not show success.
ExitStatus FromWaitStatus(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) s.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) s.signal = WTERMSIG(status);
  return s;
}

std::string EnvName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

std::string ExitStatus::Describe() const {
  if (signal != 0) return "signal: " + SignalName(signal);
  return "exit status " + std::to_string(code);
}

// Held through a unique_ptr because a mutex cannot be moved: moving a Process hands over the
// pointer and leaves null behind, which the methods check for.
struct Process::State {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;
  std::mutex mu;  // guards reaped against Signal from other threads
  bool reaped = false;
  ExitStatus status;
  std::string name;

  ~State() {
    CloseFd(in);
    CloseFd(out);
    CloseFd(err);
  }
};

Process::Process(std::unique_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The child held so far is ended and reaped before its State goes, or nobody would be left to
    // wait for it.
    if (state_ && !state_->reaped) {
      Signal(SIGKILL);
      (void)Wait();
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() {
  if (!state_) return;
  // The output pipes stay open until State's destructor, after the child has been reaped.
  CloseFd(state_->in);
  if (!state_->reaped) {
    Signal(SIGKILL);
    (void)Wait();
  }
}

tl::expected<Process, Error> Process::Start(const Spec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty())
    return tl::unexpected(Error::OfKind(kErrStart, "proc: start failed: no program given"));
  auto state = std::make_unique<State>();
  state->name = spec.argv[0];
  auto fail = [&](const std::string& what, int err) {
    return tl::unexpected(
        Error::OfKind(kErrStart, "proc: start " + state->name + ": " + what + ": " + Reason(err)));
  };

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  struct ActionsGuard {
    posix_spawn_file_actions_t* a;
    ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
  } actions_guard{&actions};
  // The guard closes these on every return, success included. If this process kept the write end
  // of an output pipe, reading that pipe would never reach end of file.
  int child_ends[3] = {-1, -1, -1};
  struct ChildEndsGuard {
    int* fds;
    ~ChildEndsGuard() {
      for (int i = 0; i < 3; ++i) CloseFd(fds[i]);
    }
  } child_guard{child_ends};

  // Indexed by the child's descriptor number: 0, 1, 2. kInherit adds no action below, so the child
  // keeps this process's descriptor.
  const Stdio modes[3] = {spec.in, spec.out, spec.err};
  int* parent_ends[3] = {&state->in, &state->out, &state->err};
  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] == Stdio::kPipe) {
      int p[2];
      if (!MakePipe(p)) return fail("pipe", errno);
      // stdin: the child reads p[0]; outputs: the child writes p[1].
      child_ends[fd] = fd == 0 ? p[0] : p[1];
      *parent_ends[fd] = fd == 0 ? p[1] : p[0];
      posix_spawn_file_actions_adddup2(&actions, child_ends[fd], fd);
    } else if (modes[fd] == Stdio::kNull) {
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (!spec.cwd.empty()) {
    int rc = posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
    if (rc != 0) return fail("working folder", rc);
  }

  // The child starts with the default signal handling and no signals blocked, whatever
  // this process set for its own threads.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct AttrGuard {
    posix_spawnattr_t* a;
    ~AttrGuard() { posix_spawnattr_destroy(a); }
  } attr_guard{&attr};
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The handling of these two signals cannot be changed, so they are left out of the set.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // An inherited entry is dropped when spec.env names the same variable: with PATH=/bin inherited
  // and PATH=/opt given, the child sees only PATH=/opt.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string name = EnvName(entry);
    bool replaced = false;
    for (const auto& add : spec.env) replaced = replaced || EnvName(add) == name;
    if (!replaced) env_strings.push_back(std::move(entry));
  }
  for (const auto& add : spec.env) env_strings.push_back(add);
  std::vector<char*> envp, argv;
  // Pointers are taken only once env_strings is complete, since growing the vector could move the
  // strings they point into.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A copy, because the argument array needs writable char pointers and spec is const.
  std::vector<std::string> args = spec.argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // The spawn calls return the error number instead of setting errno, so rc is what goes into the
  // message.
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  if (rc != 0) return fail("spawn", rc);
  state->pid = pid;
  return Process(std::move(state));
}

pid_t Process::pid() const { return state_ ? state_->pid : -1; }

tl::expected<void, Error> Process::WriteAll(std::string_view data) {
  if (!state_ || state_->in < 0)
    return tl::unexpected(Error::OfKind(kErrIO, "proc: write: input is not a pipe"));
  // SIGPIPE is held back on this thread while writing; one raised by a write to a child
  // that has gone is taken off again, so the caller sees an error, not a signal.
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  int err = 0;
  // A pipe may take only part of the data, so each round goes on from done. Empty data writes
  // nothing and succeeds.
  for (size_t done = 0; done < data.size();) {
    ssize_t n = write(state_->in, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{state_->in, POLLOUT, 0};
      poll(&p, 1, -1);
      continue;
    }
    if (n <= 0) {
      err = n < 0 ? errno : EPIPE;
      if (err == EPIPE) {
        // The signal raised by the failed write is pending on this thread. It is taken with a zero
        // timeout, so nothing blocks if there is none, and before the old mask returns, which
        // would otherwise deliver it.
        timespec zero{0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
      }
      break;
    }
    done += static_cast<size_t>(n);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  if (err != 0)
    return tl::unexpected(
        Error::OfKind(kErrIO, "proc: write to " + state_->name + ": " + Reason(err)));
  return {};
}

void Process::CloseInput() {
  if (state_) CloseFd(state_->in);
}

namespace {
// Shared by ReadOut and ReadErr. Returns whatever one successful read gives, which may be less
// than the buffer holds; an empty buffer also gives 0, the same as end of file.
tl::expected<size_t, Error> ReadFd(int fd, std::span<uint8_t> buf, const std::string& name) {
  if (fd < 0) return tl::unexpected(Error::OfKind(kErrIO, "proc: read: output is not a pipe"));
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, -1);
      continue;
    }
    return tl::unexpected(Error::OfKind(kErrIO, "proc: read from " + name + ": " + Reason(errno)));
  }
}
}  // namespace

tl::expected<size_t, Error> Process::ReadOut(std::span<uint8_t> buf) {
  if (!state_) return tl::unexpected(Error::OfKind(kErrIO, "proc: read: no process"));
  return ReadFd(state_->out, buf, state_->name);
}

tl::expected<size_t, Error> Process::ReadErr(std::span<uint8_t> buf) {
  if (!state_) return tl::unexpected(Error::OfKind(kErrIO, "proc: read: no process"));
  return ReadFd(state_->err, buf, state_->name);
}

bool Process::Signal(int sig) {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  // The pid check matters because kill treats 0 and negative numbers as process groups or as every
  // process it may signal.
  if (state_->reaped || state_->pid <= 0) return false;
  return kill(state_->pid, sig) == 0;
}

// Works in two steps: a blocking wait without the lock, so that Signal can still get in, then the
// reaping under the lock.
tl::expected<ExitStatus, Error> Process::Wait() {
  if (!state_) return tl::unexpected(kErrWaited);
  {
    // The lock is released before the blocking wait; holding it there would stop the very Signal
    // meant to end the child.
    std::lock_guard lock(state_->mu);
    if (state_->reaped) return state_->status;
  }
  // Wait for the end without reaping: the child stays a zombie, so its ID stays ours
  // while a Signal from another thread may still be on its way.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(state_->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR)
      return tl::unexpected(
          Error::OfKind(kErrIO, "proc: wait for " + state_->name + ": " + Reason(errno)));
  }
  std::lock_guard lock(state_->mu);
  int status = 0;
  // The child has already ended, so this returns at once and the lock is held only briefly.
  while (waitpid(state_->pid, &status, 0) < 0) {
    if (errno != EINTR)
      return tl::unexpected(
          Error::OfKind(kErrIO, "proc: wait for " + state_->name + ": " + Reason(errno)));
  }
  state_->reaped = true;
  state_->status = FromWaitStatus(status);
  return state_->status;
}

std::optional<ExitStatus> Process::TryWait() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (state_->reaped) return state_->status;
  int status = 0;
  pid_t r = waitpid(state_->pid, &status, WNOHANG);
  // 0 means the child still runs and -1 that the call failed; both give nullopt.
  if (r != state_->pid) return std::nullopt;
  state_->reaped = true;
  state_->status = FromWaitStatus(status);
  return state_->status;
}

tl::expected<Output, Error> Run(const Spec& spec, const sync::Context& ctx,
                                std::string_view input) {
  if (ctx.Done()) return tl::unexpected(ctx.Err());
  Spec s = spec;
  // Input to deliver overrides whatever spec.in says.
  if (!input.empty()) s.in = Stdio::kPipe;
  auto started = Process::Start(s);
  if (!started) return tl::unexpected(started.error());
  Process& p = *started;
  Process::State& st = *p.state_;
  // Covers the whole run, including the final Wait. It refers to p, so it has to be removed before
  // p is destroyed.
  auto cb = ctx.OnCancel([&p] { p.Signal(SIGKILL); });

  Output result;
  // Input and outputs are served together, so that a child that writes much before it has
  // read all its input cannot block against us.
  if (st.in >= 0) {
    if (input.empty()) {
      // A piped stdin with nothing to send is closed at once, so the child reads end of file
      // instead of waiting.
      CloseFd(st.in);
    } else {
      // POLLOUT promises only some room. A blocking write of a large input could stall here while
      // the child waits for its output to be read.
      fcntl(st.in, F_SETFL, fcntl(st.in, F_GETFL) | O_NONBLOCK);
    }
  }
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  size_t written = 0;
  Error io_error;
  while ((st.in >= 0 || st.out >= 0 || st.err >= 0) && !ctx.Done()) {
    pollfd fds[3];
    int n = 0;
    // Only open streams are listed, so positions shift as streams close; the loop below therefore
    // tells them apart by descriptor, not by index.
    if (st.in >= 0) fds[n++] = {st.in, POLLOUT, 0};
    if (st.out >= 0) fds[n++] = {st.out, POLLIN, 0};
    if (st.err >= 0) fds[n++] = {st.err, POLLIN, 0};
    // A bounded wait, so that cancellation is seen even when a grandchild keeps the
    // pipes open after the child was killed.
    int rc = poll(fds, static_cast<nfds_t>(n), 200);
    if (rc < 0 && errno != EINTR) {
      io_error = Error::OfKind(kErrIO, "proc: poll: " + Reason(errno));
      break;
    }
    // On a timeout or EINTR rc is not positive and no entry is looked at; the outer loop then
    // checks the context again.
    for (int i = 0; i < n && rc > 0; ++i) {
      // Not limited to POLLIN or POLLOUT: a hang-up or error also has to reach the read or write
      // below, which then closes the stream.
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == st.in) {
        ssize_t w = write(st.in, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Closing after the last byte gives the child its end of file.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
          if (w < 0 && errno == EPIPE) {
            timespec zero{0, 0};
            sigtimedwait(&pipe_set, nullptr, &zero);
          }
          CloseFd(st.in);  // a child that stops reading its input just doesn't get the rest
        }
        continue;
      }
      std::string& sink = fds[i].fd == st.out ? result.out : result.err;
      int& fd = fds[i].fd == st.out ? st.out : st.err;
      char chunk[16384];
      ssize_t r = read(fd, chunk, sizeof chunk);
      if (r > 0) {
        sink.append(chunk, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        CloseFd(fd);
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  // Sent again here, whatever the callback has done, so that the Wait below ends.
  if (ctx.Done()) p.Signal(SIGKILL);
  auto status = p.Wait();
  // Removed only after Wait, so a cancel still kills a child that has closed its pipes but runs
  // on.
  ctx.RemoveOnCancel(cb);
  // Checked before the status, so a child killed by the cancel is reported as the context's error
  // and not as "signal: killed". A cancel that arrives just after a normal end also discards the
  // output.
  if (ctx.Done()) return tl::unexpected(ctx.Err());
  if (io_error) return tl::unexpected(io_error);
  if (!status) return tl::unexpected(status.error());
  result.status = *status;
  return result;
}

}  // namespace corvex::proc
