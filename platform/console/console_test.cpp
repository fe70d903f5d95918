// The line reader over pipes and the terminal prompt over a pseudo-terminal, whose other
// end shows what the user would have seen.
#include "platform/console/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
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

TEST(LineReader, LongLineAcrossManyReads) {
  std::string line(10000, 'x');
  int fd = PipeWith(line + "\nrest\n");
  LineReader r(fd);
  EXPECT_EQ(*r.ReadLine(), line);
  EXPECT_EQ(*r.ReadLine(), "rest");
  ::close(fd);
}

TEST(PasswordFd, GetPasswordReadsTheNamedDescriptorWithoutPrompt) {
  int fd = PipeWith("secret one\nsecret two\n");
  SetPasswordFd(fd);
  EXPECT_FALSE(PasswordIsInteractive());
  EXPECT_EQ(*GetPassword("Prompt: "), "secret one");
  EXPECT_EQ(*GetPassword("Prompt: "), "secret two");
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

TEST(TerminalPrompt, ReadsWithoutEchoAndRestoresTheTerminal) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(tty, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO) << "a fresh terminal echoes";

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The user types once the prompt is up, that is once the terminal's echo is off.
  std::jthread user([&] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    termios now{};
    while (std::chrono::steady_clock::now() < deadline && ::tcgetattr(tty, &now) == 0 &&
           (now.c_lflag & ECHO)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(::write(master, "hunter2\n", 8), 8);
  });
  auto pw = ReadPasswordFromTerminal(tty, out[1], "Password: ");
  user.join();
  ::close(out[1]);
  ASSERT_TRUE(pw) << pw.error().message();
  EXPECT_EQ(*pw, "hunter2");
  EXPECT_EQ(Drain(out[0]), "Password: ");

  // What the terminal showed the user: the line end at most, never the password.
  std::string shown = Drain(master);
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << "echoed: " << shown;
  termios after{};
  ASSERT_EQ(::tcgetattr(tty, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag) << "terminal modes not restored";
  ::close(out[0]);
  ::close(tty);
  ::close(master);
}

}  // namespace
}  // namespace corvex::console
