// The line reader over pipes and the terminal prompt over a pseudo-terminal, whose other
// end shows what the user would have seen.
#include "platform/console/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace corvex::console {
namespace {

// A pipe holding `input`, its write end closed.
int PipeWith(const std::string& input) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  return fds[0];
}

TEST(LineReader, ReadsTrimmedLinesAndFailsAtTheEnd) {
  struct Case {
    std::string name, input;
    std::vector<std::string> lines;  // read before the failure
  };
  const std::vector<Case> cases = {
      {"two lines", "first\n  second \t\n", {"first", "second"}},
      {"last line without a line feed", "one\ntwo", {"one"}},
      {"carriage return and spaces", " pw \r\n", {"pw"}},
      {"empty line", "\nnext\n", {"", "next"}},
      {"nothing", "", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int fd = PipeWith(tc.input);
    LineReader r(fd, 4);  // a small buffer, so lines span refills
    for (const auto& want : tc.lines) {
      auto got = r.ReadLine();
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, want);
    }
    auto end = r.ReadLine();
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(kErrEndOfInput));
    ::close(fd);
  }
}

TEST(LineReader, RawLinesLoseTheirLineEndOnly) {
  int fd = PipeWith("  two spaces  \n pw \r\n\t\nlast");
  LineReader r(fd, 4);
  EXPECT_EQ(*r.ReadRawLine(), "  two spaces  ");
  EXPECT_EQ(*r.ReadRawLine(), " pw ");
  EXPECT_EQ(*r.ReadRawLine(), "\t");
  auto end = r.ReadRawLine();
  ASSERT_FALSE(end) << "a last line without a line feed: " << *end;
  EXPECT_TRUE(end.error().Is(kErrEndOfInput));
  ::close(fd);
  EXPECT_EQ(TrimSpace(" \t x y \r\n"), "x y");
}

TEST(LineReader, LongLineAcrossManyReads) {
  std::string line(10000, 'x');
  int fd = PipeWith(line + "\nrest\n");
  LineReader r(fd);
  EXPECT_EQ(*r.ReadLine(), line);
  EXPECT_EQ(*r.ReadLine(), "rest");
  ::close(fd);
}

TEST(PasswordFd, GetPasswordReadsTheNamedDescriptorWithoutPrompt) {
  int fd = PipeWith("secret one\n  secret two \n");
  SetPasswordFd(fd);
  EXPECT_FALSE(PasswordIsInteractive());
  EXPECT_EQ(*GetPassword("Prompt: "), "secret one");
  EXPECT_EQ(*GetPassword("Prompt: "), "  secret two ") << "the spaces are the password's";
  EXPECT_FALSE(GetPassword("Prompt: "));
  SetPasswordFd(-1);
  ::close(fd);
}

std::string Drain(int fd) {
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) return out;
    char b[256];
    ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) return out;
    out.append(b, static_cast<size_t>(n));
  }
}

// A pseudo-terminal: the user's side (master) and the program's (tty).
struct Pty {
  int master = -1, tty = -1;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(::grantpt(master), 0);
    EXPECT_EQ(::unlockpt(master), 0);
    tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    EXPECT_GE(tty, 0);
  }
  ~Pty() {
    ::close(tty);
    ::close(master);
  }
  bool Echoes() const {
    termios now{};
    return ::tcgetattr(tty, &now) == 0 && (now.c_lflag & ECHO);
  }
};

// Reads `fd` until `text` came (true) or 30 seconds passed.
bool ReadUntil(int fd, const std::string& text, std::string* got) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (got->find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char b[256];
    ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) return false;
    got->append(b, static_cast<size_t>(n));
  }
  return true;
}

TEST(TerminalPrompt, PromptsWithTheEchoOffKeepsSpacesAndRestoresTheTerminal) {
  Pty pty;
  termios before{};
  ASSERT_EQ(::tcgetattr(pty.tty, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO) << "a fresh terminal echoes";

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The user types as soon as the prompt shows: by then the echo must be off.
  bool echo_at_prompt = true;
  std::jthread user([&] {
    std::string shown;
    if (!ReadUntil(out[0], "Password: ", &shown)) {
      ADD_FAILURE() << "no prompt; shown: " << shown;
      return;
    }
    echo_at_prompt = pty.Echoes();
    EXPECT_EQ(::write(pty.master, "  hunter 2 \n", 12), 12);
  });
  auto pw = ReadPasswordFromTerminal(pty.tty, out[1], "Password: ");
  user.join();
  ::close(out[1]);
  ASSERT_TRUE(pw) << pw.error().message();
  EXPECT_EQ(*pw, "  hunter 2 ") << "the spaces are the password's";
  EXPECT_FALSE(echo_at_prompt) << "the prompt was written before the echo was turned off";

  // What the terminal showed the user: the line end at most, never the password.
  std::string shown = Drain(pty.master);
  EXPECT_EQ(shown.find("hunter"), std::string::npos) << "echoed: " << shown;
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.tty, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag) << "terminal modes not restored";
  ::close(out[0]);
}

TEST(TerminalPrompt, TheEchoIsOffBeforeThePromptIsWritten) {
  // The prompt goes to a full pipe, so writing it blocks until the user side reads. While
  // it is blocked the terminal must already be quiet: a prompt written first would let
  // what the user types as it shows echo until the modes change.
  Pty pty;
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const int flags = ::fcntl(out[1], F_GETFL);
  ASSERT_EQ(::fcntl(out[1], F_SETFL, flags | O_NONBLOCK), 0);
  const char filler[256] = {};
  size_t filled = 0;
  for (size_t size : {sizeof filler, size_t{1}}) {  // large writes, then the last bytes
    for (ssize_t n; (n = ::write(out[1], filler, size)) > 0;) filled += static_cast<size_t>(n);
  }
  ASSERT_EQ(errno, EAGAIN) << "the pipe was not filled";
  ASSERT_EQ(::fcntl(out[1], F_SETFL, flags), 0);

  Expected<std::string> pw;
  std::jthread program([&] { pw = ReadPasswordFromTerminal(pty.tty, out[1], "Password: "); });
  bool quiet_before_prompt = false;
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < deadline;) {
    if (!pty.Echoes()) {
      quiet_before_prompt = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(quiet_before_prompt) << "the echo was still on while the prompt was being written";

  // The user reads the prompt (behind the filler) and answers; the prompt returns.
  std::string shown;
  const bool prompted = ReadUntil(out[0], "Password: ", &shown);
  ASSERT_EQ(::write(pty.master, "pw\n", 3), 3);  // also when it failed: the prompt returns
  program.join();
  ASSERT_TRUE(prompted) << "no prompt";
  EXPECT_EQ(shown.size(), filled + std::string("Password: ").size());
  ASSERT_TRUE(pw) << pw.error().message();
  EXPECT_EQ(*pw, "pw");
  EXPECT_TRUE(pty.Echoes()) << "terminal modes not restored";
  ::close(out[0]);
  ::close(out[1]);
}

TEST(TerminalPrompt, AnInterruptAtThePromptRestoresTheEchoAndEndsTheProcess) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Pty pty;
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(out[0]);
      (void)ReadPasswordFromTerminal(pty.tty, out[1], "Password: ");
      ::_exit(0);  // the signal should have ended the process first
    }
    ::close(out[1]);
    std::string shown;
    ASSERT_TRUE(ReadUntil(out[0], "Password: ", &shown)) << "no prompt";
    ASSERT_FALSE(pty.Echoes());
    ::kill(child, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "status " << status;
    EXPECT_TRUE(pty.Echoes()) << "the terminal was left without echo";
    ::close(out[0]);
  }
}

}  // namespace
}  // namespace corvex::console
