// ChildProcess: a program run in the background for the length of a test (a fake peer,
// or this test binary again as a writer to be killed). Its standard input and output
// are pipes; standard error passes through. The child gets no other descriptor of the
// test's, and the pipes are close-on-exec, so other children the test starts meanwhile do
// not hold them open.
//
//   ChildProcess peer({.argv = {"node", "peer.mjs"}, .cwd = SourcePath("tests/interop")});
//   auto line = peer.ReadLine(std::chrono::seconds(60));   // "ready 40123"
//
// The destructor closes the child's input, sends it SIGTERM (by its process id, unless
// it was already waited for) and waits for it. Test code only; one thread uses an object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvex::testkit {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] is looked up on PATH
    std::vector<std::string> env;   // "NAME=value" entries added to this process's
    std::filesystem::path cwd;      // empty: this process's
  };

  explicit ChildProcess(const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The next line of the child's output without its line feed; nullopt when the output
  // ended or no whole line came within the timeout.
  std::optional<std::string> ReadLine(std::chrono::seconds timeout);
  // Writes `line` and a line feed to the child's input; false when that fails (the child
  // has gone: the write reports it rather than raising SIGPIPE).
  bool WriteLine(const std::string& line);
  void Signal(int sig);
  // Waits for the child to end and gives its wait status (as waitpid fills it).
  int Wait();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool waited_ = false;
  int status_ = 0;
  std::string buf_;
};

}  // namespace corvex::testkit
