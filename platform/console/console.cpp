#include "platform/console/console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace corvex::console {

const corvex::Error kErrEndOfInput("EOF");

namespace {

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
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

}  // namespace

LineReader::LineReader(int fd, size_t buffer_size) : fd_(fd), buf_(buffer_size, '\0') {}

Expected<std::string> LineReader::ReadLine() {
  std::string line;
  for (;;) {
    const char* start = buf_.data() + begin_;
    const void* nl = std::memchr(start, '\n', end_ - begin_);
    if (nl) {
      size_t len = static_cast<const char*>(nl) - start + 1;
      line.append(start, len);
      begin_ += len;
      return Trim(line);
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
  WriteAll(out_fd, prompt);
  termios old{};
  if (::tcgetattr(tty_fd, &old) != 0) {
    return Fail(std::string("tcgetattr: ") + std::strerror(errno));
  }
  termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ECHONL;  // the line feed still shows, the password does not
  // TCSANOW, not TCSAFLUSH: a password typed ahead of the prompt is kept, not discarded.
  if (::tcsetattr(tty_fd, TCSANOW, &quiet) != 0) {
    return Fail(std::string("tcsetattr: ") + std::strerror(errno));
  }
  LineReader reader(tty_fd, 1);  // byte by byte: nothing past the line is taken
  auto line = reader.ReadLine();
  ::tcsetattr(tty_fd, TCSANOW, &old);
  return line;
}

Expected<std::string> GetPassword(std::string_view prompt) {
  std::lock_guard<std::mutex> lock(ConsoleMutex());
  if (fd_reader) return fd_reader->ReadLine();
  if (InputIsTty()) {
    std::fflush(stdout);
    return ReadPasswordFromTerminal(STDIN_FILENO, STDOUT_FILENO, prompt);
  }
  return Stdin().ReadLine();
}

void ErrorExit(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(nullptr);
  // At once, as after a fatal line: other threads may still be running.
  std::_Exit(1);
}

}  // namespace corvex::console
