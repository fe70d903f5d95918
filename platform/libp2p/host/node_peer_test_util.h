// A Node.js peer from tests/interop as a child process, spoken to one JSON line at a time:
// its first line is a hello, then each command line gets one answer line.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/testkit/testkit.h"

namespace corvex::libp2p::host::testutil {

class NodePeer {
 public:
  using json = nlohmann::json;
  static constexpr std::chrono::seconds kStartBound{180};

  // Runs `node <script>` in tests/interop and reads its first line.
  explicit NodePeer(const char* script) {
    signal(SIGPIPE, SIG_IGN);  // a peer that died must fail the test, not end it
    // Made before the fork: the child of a process with other threads may only make
    // async-signal-safe calls until exec. An allocation there can wait forever on a lock
    // another thread held at the fork (seen with ASan's allocator).
    const std::string dir = corvex::testkit::SourcePath("tests/interop").string();
    char node[] = "node";
    char* const argv[] = {node, const_cast<char*>(script), nullptr};
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      if (chdir(dir.c_str()) != 0) _exit(127);
      execvp(node, argv);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // Node loads the whole js stack before its hello: seconds on a quiet machine, but well
    // over half a minute on one at load 30.
    hello_ = ReadLine(kStartBound);
  }
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;
  ~NodePeer() {
    if (pid_ > 0) {
      close(to_);
      int status;
      for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (waitpid(pid_, &status, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
      }
      close(from_);
    }
  }
  const json& hello() const { return hello_; }
  // The peer's answer, or {"ok": false, "error": ...}. After one answer failed to come in
  // time, the answers no longer match the commands: the peer is taken for gone and every
  // later command fails at once, so that a test that polls it still ends in bounded time.
  json Command(json c, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (!lost_.empty()) return json{{"ok", false}, {"error", lost_}};
    std::string line = c.dump() + "\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      lost_ = "cannot write " + c["cmd"].dump() + " to the peer";
      return json{{"ok", false}, {"error", lost_}};
    }
    auto answer = ReadLine(timeout);
    if (!answer.is_object() || !answer.contains("ok")) {
      lost_ = "no answer to " + c["cmd"].dump() + ": " + answer.dump();
      return json{{"ok", false}, {"error", lost_}};
    }
    return answer;
  }

 private:
  json ReadLine(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return json::parse(line, nullptr, false);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return json{{"error", fmt::format("timed out after {} ms", timeout.count())}};
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[4096];
      ssize_t n = read(from_, tmp, sizeof tmp);
      if (n <= 0) return json{{"error", "peer exited"}};
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
  std::string lost_;
  json hello_;
};

}  // namespace corvex::libp2p::host::testutil
