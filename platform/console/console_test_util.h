// For tests of code that reads standard input: standard input replaced by a pipe that
// holds a given text (its write end closed, so the text is followed by the end of input)
// for the life of the object. The shared reader of standard input (console.h) is made
// once per process and keeps reading descriptor 0, so the lines of several steps go into
// one pipe. Test code only; one thread at a time.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace corvex::console::testutil {

class PipedStdin {
 public:
  explicit PipedStdin(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    saved_ = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
  }
  ~PipedStdin() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }
  PipedStdin(const PipedStdin&) = delete;
  PipedStdin& operator=(const PipedStdin&) = delete;

 private:
  int saved_;
};

}  // namespace corvex::console::testutil
