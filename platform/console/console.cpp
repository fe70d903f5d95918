#include "platform/console/console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>

namespace corvex::console {

namespace {

// The line without its line end: "\n", or "\r\n" as a file written elsewhere may have it.
std::string WithoutLineEnd(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::mutex& ConsoleMutex() {
  static std::mutex mu;
  return mu;
}

LineReader& Stdin() {
  static LineReader reader(STDIN_FILENO);
  return reader;
}

int password_fd = -1;                   // guarded by ConsoleMutex
std::unique_ptr<LineReader> fd_reader;  // over password_fd

// The terminal whose echo is off while a password is typed, and its modes before, for the
// signal handler below (set before the handler is installed, cleared after it is gone).
int quiet_tty = -1;
termios loud_modes{};

// The signals whose default action ends the process. One of them while the echo is off
// would leave the user's terminal without echo: the handler puts the modes back first and
// then lets the signal do what it would have done (Ctrl-C at a prompt still ends the
// program, by SIGINT).
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction before_prompt[std::size(kEndingSignals)];

extern "C" void RestoreTerminalAndResignal(int sig) {
  int saved = errno;
  if (quiet_tty >= 0) ::tcsetattr(quiet_tty, TCSANOW, &loud_modes);
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (kEndingSignals[i] == sig) ::sigaction(sig, &before_prompt[i], nullptr);
  }
  // Blocked while this handler runs: delivered with the earlier action as it returns.
  ::raise(sig);
  errno = saved;
}

// Between construction and destruction the ending signals restore the terminal first.
class TerminalGuard {
 public:
  TerminalGuard(int tty_fd, const termios& modes) {
    quiet_tty = tty_fd;
    loud_modes = modes;
    struct sigaction sa {};
    sa.sa_handler = RestoreTerminalAndResignal;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: where the handler is put off (a sanitizer's runtime runs it at the
    // thread's next library call), a read the kernel restarted would keep it waiting
    // until the user typed a line. An interrupted read is read again by the caller.
    sa.sa_flags = 0;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &sa, &before_prompt[i]);
    }
  }
  ~TerminalGuard() {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &before_prompt[i], nullptr);
    }
    quiet_tty = -1;
  }
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;
};

}  // namespace

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

LineReader::LineReader(int fd, size_t buffer_size) : fd_(fd), buf_(buffer_size, '\0') {}

Expected<std::string> LineReader::ReadLine() {
  auto line = ReadRawLine();
  if (!line) return line;
  return TrimSpace(*line);
}

Expected<std::string> LineReader::ReadRawLine() {
  std::string line;
  for (;;) {
    const char* start = buf_.data() + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    if (nl) {
      size_t len = static_cast<const char*>(nl) - start + 1;
      line.append(start, len);
      begin_ += len;
      return WithoutLineEnd(std::move(line));
    }
    line.append(start, end_ - begin_);
    begin_ = end_ = 0;
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::string("read: ") + std::strerror(errno));
    if (n == 0) return Fail(kErrEndOfInput);
    end_ = static_cast<size_t>(n);
  }
}

bool InputIsTty() { return ::isatty(STDIN_FILENO) == 1; }

Expected<std::string> StdinLine() {
  std::lock_guard<std::mutex> lock(ConsoleMutex());
  return Stdin().ReadLine();
}

void SetPasswordFd(int fd) {
  std::lock_guard<std::mutex> lock(ConsoleMutex());
  password_fd = fd;
  fd_reader = fd >= 0 ? std::make_unique<LineReader>(fd) : nullptr;
}

bool PasswordIsInteractive() {
  std::lock_guard<std::mutex> lock(ConsoleMutex());
  return password_fd < 0 && InputIsTty();
}

Expected<std::string> ReadPasswordFromTerminal(int tty_fd, int out_fd, std::string_view prompt) {
  termios old{};
  if (::tcgetattr(tty_fd, &old) != 0) {
    return Fail(std::string("tcgetattr: ") + std::strerror(errno));
  }
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ECHONL;  // the line feed still shows, the password does not
  Expected<std::string> line;
  {
    TerminalGuard guard(tty_fd, old);
    // TCSANOW, not TCSAFLUSH: a password typed ahead of the prompt is kept, not discarded.
    if (::tcsetattr(tty_fd, TCSANOW, &quiet) != 0) {
      return Fail(std::string("tcsetattr: ") + std::strerror(errno));
    }
    // The prompt only once the echo is off, so that nothing typed after it shows.
    WriteAll(out_fd, prompt);
    LineReader reader(tty_fd, 1);  // byte by byte: nothing past the line is taken
    // The whole line but its end: spaces around a password are part of it.
    line = reader.ReadRawLine();
    ::tcsetattr(tty_fd, TCSANOW, &old);
  }
  return line;
}

Expected<std::string> GetPassword(std::string_view prompt) {
  std::lock_guard<std::mutex> lock(ConsoleMutex());
  if (fd_reader) return fd_reader->ReadRawLine();
  if (InputIsTty()) {
    std::fflush(stdout);
    return ReadPasswordFromTerminal(STDIN_FILENO, STDOUT_FILENO, prompt);
  }
  return Stdin().ReadRawLine();
}

void ErrorExit(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(nullptr);
  // At once, as after a fatal line: other threads may still be running.
  std::_Exit(1);
}

}  // namespace corvex::console
